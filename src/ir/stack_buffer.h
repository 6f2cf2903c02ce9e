// Writable room for a short text that the lifter rewrites (a lowered
// mnemonic, an address with its minus signs rewritten): on the stack, or on
// the heap for the long texts that capstone never prints. Not InlineText,
// which is an owned, finished text: this is scratch space handed out by size.
#pragma once

#include <cstddef>
#include <string>

namespace vesk {

template <size_t N>
struct StackBuffer {
  char small[N];
  std::string large;
  // Room for `size` bytes, valid until the next call.
  char* get(size_t size) {
    if (size <= N) return small;
    large.resize(size);
    return large.data();
  }
};

}  // namespace vesk
