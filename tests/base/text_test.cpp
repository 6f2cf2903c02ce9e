/*
 * Pins down the text helpers that parse hexadecimal numbers, trim white space, and validate or
 * repair UTF-8. Non-ASCII input is spelled as byte escapes, so each case shows exactly which bytes
 * are handled.
 */
#include "frontend/text.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ParseHexTarget, Table) {
  const std::string ws = "\xE2\x80\x83";  // U+2003 em space
  struct Row {
    std::string text;
    std::optional<uint64_t> expected;
  };
  // White space goes first, then an optional 0x, then at most one plus sign: "0x+1f" parses,
  // "+0x10" stops at the x. Digits are hexadecimal even without a prefix, so "10" is 16. The
  // characters ':', '@' and '`' sit right beside the digit ranges in ASCII.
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

TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // U+00A0 and U+3000
  EXPECT_EQ(trim("\xC2\x85x\xC2\x85"), "x");      // U+0085
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is no white space
  EXPECT_EQ(trim(" \xFF "), "\xFF");            // ill-formed bytes stay
  // 0x80 is also the last byte of U+3000, so trimming must match whole characters.
  EXPECT_EQ(trim(" \x80"), "\x80");
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, ValidityAndLossyForm) {
  EXPECT_TRUE(is_valid_utf8("na\xC3\xAFve"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  // These bytes would decode to U+110000, one past the limit.
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  // The literals are split because b would otherwise be read as part of the hex escape.
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement, a stray continuation byte another.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x\x80"), "\xEF\xBF\xBD" "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vesk
