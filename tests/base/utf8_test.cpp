#include "base/utf8.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0x\xE3\x80\x80"), "x");  // U+00A0 and U+3000
  EXPECT_EQ(trim("\xC2\x85x\xC2\x85"), "x");      // U+0085
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is no white space
  EXPECT_EQ(trim(" \xFF "), "\xFF");            // ill-formed bytes stay
  EXPECT_EQ(trim(" \x80"), "\x80");
  EXPECT_EQ(trim("   "), "");
}

TEST(Utf8, ValidityAndLossyForm) {
  EXPECT_TRUE(is_valid_utf8("na\xC3\xAFve"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement, a stray continuation byte another.
  EXPECT_EQ(utf8_lossy("\xE2\x82" "x\x80"), "\xEF\xBF\xBD" "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace vesk
