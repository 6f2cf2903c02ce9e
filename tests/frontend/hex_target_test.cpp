/*
 * Pins down how text becomes a 64-bit hexadecimal value, or no value when it is malformed or too
 * large. Fixed tables give the expected results, while generated texts only check that
 * parse_hex_target and parse_hex_target_fully agree. Agreement alone would miss an error common to
 * both, so the tables anchor the values.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "frontend/frontend.h"

namespace vesk {
namespace {

TEST(ParseHexTarget, Table) {
  // Three bytes in UTF-8, so trimming that knows only ASCII blanks would fail the row that uses
  // it.
  const std::string ws = "\xE2\x80\x83";  // U+2003 em space
  struct Row {
    std::string text;
    std::optional<uint64_t> expected;
  };
  // Digits are base 16 even without a prefix: "10" gives 16. One plus may precede the digits but
  // not the prefix, so "0x+1f" parses and "+0x10" does not. Sixteen f digits are the largest
  // value; a 1 with sixteen zeros is 2^64 and overflows.
  const Row rows[] = {
      {"0x200", 0x200},
      {"0X200", 0x200},
      {"  0x1f ", 0x1f},
      {ws + "0x1f\t" + ws, 0x1f},
      {"200", 0x200},
      {"10", 0x10},
      {"+1f", 0x1f},
      {"0x+1f", 0x1f},
      {"ffffffffffffffff", 0xffffffffffffffffULL},
      {"0x7fFfA0", 0x7fffa0},
      {"0xffffffffffffffff", 0xffffffffffffffffULL},
      {"0x0000000000000001", 1},
      {"0x00000000000000001", 1},  // leading zeros never overflow
      {"0x1g", std::nullopt},
      {"0x1 ", 0x1},
      {"0x1:", std::nullopt},
      {"0x@", std::nullopt},
      {"0x`", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x+", std::nullopt},
      {"-1", std::nullopt},
      {"0x-1", std::nullopt},
      {"+0x10", std::nullopt},
      {"++1", std::nullopt},
      {"rax", std::nullopt},
      {"qword ptr [rip + 0x10]", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_hex_target(row.text), row.expected) << row.text;
}

// The quick reading of "0x" and at most 16 digits against the full reading,
// which trims and also takes "0X" and "+": rows at the quick form's edges
// with their values, then every byte at every place of the quick form, then
// texts put together around it.
TEST(ParseHexTarget, QuickFormAgreesWithTheFullReading) {
  const std::string sixteen = "123456789aBcDeF0";
  struct Row {
    std::string text;
    std::optional<uint64_t> expected;
  };
  // The rejected characters /, :, @, G, ` and g are the ASCII neighbours of the digit ranges,
  // where an off-by-one comparison would show. The row with an embedded NUL passes its length of
  // 4, since a plain literal would end at "0x1".
  const Row rows[] = {
      {"0x0", 0},
      {"0x" + sixteen, 0x123456789abcdef0ULL},
      {"0x0" + sixteen, 0x123456789abcdef0ULL},     // 17 digits, the first a zero
      {"0x" + sixteen + "1", std::nullopt},          // 17 digits that overflow
      {"0xFfFfFfFfFfFfFfFf", 0xffffffffffffffffULL},
      {"0X" + sixteen, 0x123456789abcdef0ULL},
      {"0x+1f", 0x1f},
      {"0x", std::nullopt},
      {"0x/", std::nullopt}, {"0x:", std::nullopt}, {"0x@", std::nullopt},
      {"0xG", std::nullopt}, {"0x`", std::nullopt}, {"0xg", std::nullopt},
      {"0x1g", std::nullopt},
      {"0x1 ", 1}, {" 0x1", 1}, {"0x1\t", 1}, {"0x 1", std::nullopt},
      {std::string("0x1\0", 4), std::nullopt},
      {"1x1", std::nullopt}, {"00x1", std::nullopt}, {"x1", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_hex_target(row.text), row.expected) << row.text;
    EXPECT_EQ(parse_hex_target_fully(row.text), row.expected) << row.text;
  }

  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937_64 random(5);
  const std::string digits = "0123456789abcdefABCDEF";
  const auto some_digits = [&](size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out.push_back(digits[random() % digits.size()]);
    return out;
  };
  const auto agree = [&](const std::string& text) {
    EXPECT_EQ(parse_hex_target(text), parse_hex_target_fully(text)) << '"' << text << '"';
  };
  // Seventeen digits go one past the quick form's limit. Positions 0 and 1 are replaced too, so
  // damaged prefixes are covered.
  for (size_t count = 1; count <= 17; ++count) {
    const std::string text = "0x" + some_digits(count);
    for (size_t at = 0; at < text.size(); ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        // A fresh copy keeps each text exactly one byte away from the original.
        std::string changed = text;
        changed[at] = static_cast<char>(byte);
        agree(changed);
      }
    }
  }
  const std::string em_space = "\xE2\x80\x83";  // U+2003 em space
  // A count of 0 leaves the prefix with no digits, and 17 or 18 digits overflow unless enough of
  // them lead with zeros.
  for (const char* prefix : {"", "0x", "0X", "0", "x", "+", "0x+", "0X+", "+0x", "0x0x", "00x"})
    for (const std::string& before : {std::string(), std::string(" "), em_space})
      for (const std::string& after : {std::string(), std::string(" "), std::string("\t"), em_space,
                                       std::string("g"), std::string("+")})
        for (size_t count = 0; count <= 18; ++count)
          for (int variant = 0; variant < 4; ++variant)
            agree(before + prefix + some_digits(count) + after);
}

}  // namespace
}  // namespace vesk
