// Lower-case hexadecimal without leading zeros, appended in place: the C text
// writes millions of addresses and constants, and a format call per number
// costs more than the rest of the statement.
#pragma once

#include <cstdint>
#include <string>

namespace vesk {

inline void append_hex(std::string& out, uint64_t value) {
  char digits[16];
  char* first = digits + sizeof digits;
  do {
    *--first = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  out.append(first, digits + sizeof digits);
}

}  // namespace vesk
