// The error value of a stage that can fail, and the result that carries
// either the stage's record or it.
#pragma once

#include <string>
#include <variant>

namespace vesk {

// A stage's failure: only its display text is ever read.
struct Error {
  std::string message;
};

template <typename T>
using Result = std::variant<T, Error>;

}  // namespace vesk
