// Helpers for the short texts the lifter reads. Names (register names,
// mnemonics, condition suffixes) are packed into one integer, so that its
// tables are plain `switch`es over constants instead of chains of string
// comparisons; rewritten texts live on the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::ir_detail {

// Matches no key that name_key() makes from a name of at most 7 bytes.
inline constexpr uint64_t kNoKey = ~uint64_t{0};

// The bytes in the low 56 bits and the length in the top byte; longer texts
// share kNoKey, which suits tables whose names are all shorter.
constexpr uint64_t name_key(std::string_view text) {
  if (text.size() > 7) return kNoKey;
  uint64_t key = uint64_t{text.size()} << 56;
  for (size_t i = 0; i < text.size(); ++i)
    key |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  return key;
}

// As name_key, with ASCII letters folded to lower case.
constexpr uint64_t folded_name_key(std::string_view text) {
  if (text.size() > 7) return kNoKey;
  uint64_t key = uint64_t{text.size()} << 56;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    key |= uint64_t{c} << (8 * i);
  }
  return key;
}

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Room for a short text on the stack; longer ones (which capstone never
// prints) go to the heap.
template <size_t N>
struct Scratch {
  char small[N];
  std::string large;
  char* get(size_t size) {
    if (size <= N) return small;
    large.resize(size);
    return large.data();
  }
};

}  // namespace vesk::ir_detail
