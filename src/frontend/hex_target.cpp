// Branch and call targets as the operand text gives them. Graph building
// reads its jump and call targets with the same routine.
#include "base/hex.h"
#include "base/utf8.h"
#include "frontend/frontend.h"

namespace vesk {

std::optional<uint64_t> parse_hex_target(std::string_view text) {
  // Capstone prints targets as "0x" and at most 16 digits: read those
  // straight away, untrimmed; anything else takes the full reading below.
  // Held to the full reading by ParseHexTarget.QuickFormAgreesWithTheFullReading
  // (tests/frontend/hex_target_test.cpp); gain not measured on its own.
  if (text.size() > 2 && text.size() <= 18 && text[0] == '0' && text[1] == 'x') {
    uint64_t value = 0;
    size_t i = 2;
    for (; i < text.size(); ++i) {
      const unsigned digit = kDigitValues[static_cast<unsigned char>(text[i])];
      if (digit >= 16) break;
      value = (value << 4) | digit;
    }
    if (i == text.size()) return value;
  }
  return parse_hex_target_fully(text);
}

std::optional<uint64_t> parse_hex_target_fully(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
    return parse_hex_digits(t.substr(2));
  return parse_hex_digits(t);
}

}  // namespace vesk
