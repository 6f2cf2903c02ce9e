// Force-included into the front end in the clang fuzz build only.
//
// clang-14 cannot compile llvm/Support/JSON.h against libstdc++ 12 in C++20
// mode (it instantiates constexpr std::vector members of a still-incomplete
// json::Value). The Object headers reach JSON.h only through ScopedPrinter.h,
// and of that header they use nothing but EnumEntry and a forward-declared
// ScopedPrinter, so this stands in for it with exactly those declarations,
// copied from LLVM 14 so the definition stays the same.
#pragma once

#include <llvm/ADT/StringRef.h>

#define LLVM_SUPPORT_SCOPEDPRINTER_H

namespace llvm {
class ScopedPrinter;

template <typename T>
struct EnumEntry {
  StringRef Name;
  StringRef AltName;
  T Value;
  constexpr EnumEntry(StringRef N, StringRef A, T V) : Name(N), AltName(A), Value(V) {}
  constexpr EnumEntry(StringRef N, T V) : Name(N), AltName(N), Value(V) {}
};
}  // namespace llvm
