// Hexadecimal digits, for the readers of addresses and immediates.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

// Digit values for bases up to 16; 0xFF for every other byte.
inline constexpr std::array<uint8_t, 256> kDigitValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xFF);
  for (int c = '0'; c <= '9'; ++c) values[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) values[c] = static_cast<uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) values[c] = static_cast<uint8_t>(c - 'A' + 10);
  return values;
}();

// The text behind a "0x": one optional "+", then hexadecimal digits of
// either case whose value fits in 64 bits; anything else gives none.
constexpr std::optional<uint64_t> parse_hex_digits(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    const unsigned d = kDigitValues[static_cast<unsigned char>(c)];
    if (d >= 16 || (value >> 60) != 0) return std::nullopt;  // one more digit would overflow
    value = (value << 4) | d;
  }
  return value;
}

}  // namespace vesk
