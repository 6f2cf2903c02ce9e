#include "base/utf8.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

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

// trim() returns at once for most texts; whatever it returns must be the
// very part of the text that the Unicode path alone gives. Texts are built
// from pieces that sit on either side of each quick test: blanks, other
// ASCII white space, printable ASCII and its neighbours, multi-byte white
// space and look-alikes, cut-short sequences and stray bytes, at both ends.
TEST(Trim, QuickCasesAgreeWithTheUnicodePath) {
  const std::vector<std::string> pieces = {
      " ", "  ", "\t", "\n", "\r", "\v", "\f", "a", "~", "!", "0", "x y", "\x7F", "\x1F",
      std::string(1, '\0'),
      "\xC2\xA0", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\xA8", "\xE1\x9A\x80", "\xE2\x80\x8A",
      "\xE2\x80\x8B", "\xC3\xA9", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80",  // no white space
      "\xFF", "\x80", "\xA0", "\xC2", "\xE3\x80", "\xF0\x9F\x98", "\xC0\xA0", "\xED\xA0\x80"};
  const auto check = [&](const std::string& built) {
    // An exact-size copy, so that a read past either end is caught.
    const auto bytes = std::make_unique<char[]>(built.size());
    built.copy(bytes.get(), built.size());
    const std::string_view whole(bytes.get(), built.size());
    const std::string_view quick = trim(whole);
    const std::string_view unicode = trim_unicode(whole);
    // The same part of the text; where an empty result points does not matter.
    EXPECT_TRUE(quick == unicode && (quick.empty() || quick.data() == unicode.data()))
        << ::testing::PrintToString(built) << ": " << ::testing::PrintToString(std::string(quick))
        << " vs " << ::testing::PrintToString(std::string(unicode));
  };
  // Every text of up to three pieces.
  check("");
  for (const std::string& a : pieces) {
    check(a);
    for (const std::string& b : pieces) {
      check(a + b);
      for (const std::string& c : pieces) check(a + b + c);
    }
  }
  // Longer texts, of up to twelve pieces.
  std::mt19937 random(5);
  for (int round = 0; round < 100000 && !HasFailure(); ++round) {
    std::string text;
    for (unsigned k = random() % 13; k > 0; --k) text += pieces[random() % pieces.size()];
    check(text);
  }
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
