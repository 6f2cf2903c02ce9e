#include "base/byte_search.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace vesk {
namespace {

const char* plain_find(const char* p, const char* last, std::string_view wanted) {
  while (p != last && wanted.find(*p) == std::string_view::npos) ++p;
  return p;
}

// find_first with the marks the program uses: the zero byte of
// bounded_length, one byte, and the operand cut's three delimiters.
const char* fast_find(const char* p, const char* last, std::string_view wanted) {
  if (wanted == std::string_view("\0", 1))
    return p + bounded_length(p, static_cast<size_t>(last - p));
  if (wanted == ",")
    return find_first(
        p, last, [](uint64_t word) { return bytes_equal(word, ','); },
        [](char c) { return c == ','; });
  return find_first(
      p, last,
      [](uint64_t word) {
        return bytes_equal(word, ',') | bytes_equal(word, '[') | bytes_equal(word, ']');
      },
      [](char c) { return c == ',' || c == '[' || c == ']'; });
}

// Every length up to 40, the first wanted byte at every position or absent.
// Before it stand bytes that a word-wise search might take for a wanted one
// (a wanted byte with one bit changed or one off, 0x80, 0xFF, zero); behind
// it, those and wanted bytes mixed. Each text fills a heap block of exactly
// its size, so that a read past its end is caught, and a search that ends
// just before the first wanted byte must not see it.
TEST(ByteSearch, FindFirstAgreesWithPlainLoop) {
  std::mt19937 random(3);
  for (const std::string_view wanted :
       {std::string_view("\0", 1), std::string_view(","), std::string_view(",[]")}) {
    std::string near = "\x80\xFF" "a";
    near.push_back('\0');
    for (const char w : wanted)
      for (const int delta : {0x01, 0x80, 0x40, 0x20})
        near += {static_cast<char>(w ^ delta), static_cast<char>(w + delta),
                 static_cast<char>(w - delta)};
    std::erase_if(near, [&](char c) { return wanted.find(c) != std::string_view::npos; });
    const auto any_of = [&](std::string_view from) { return from[random() % from.size()]; };

    for (size_t length = 0; length <= 40; ++length) {
      for (size_t first = 0; first <= length; ++first) {  // first == length: absent
        for (int fill = 0; fill < 8; ++fill) {
          const auto block = std::make_unique<char[]>(length);
          char* const text = block.get();
          for (size_t i = 0; i < length; ++i) {
            if (i < first)
              text[i] = any_of(near);
            else if (i == first || random() % 2)
              text[i] = any_of(wanted);
            else
              text[i] = any_of(near);
          }
          const char* const last = text + length;
          for (size_t from = 0; from <= std::min<size_t>(length, 9); ++from) {
            const char* const p = text + from;
            const std::string row = "wanted " + ::testing::PrintToString(std::string(wanted)) +
                                    ", length " + std::to_string(length) + ", first " +
                                    std::to_string(first) + ", from " + std::to_string(from);
            ASSERT_EQ(fast_find(p, last, wanted) - text, plain_find(p, last, wanted) - text) << row;
            if (from <= first) {
              ASSERT_EQ(fast_find(p, text + first, wanted), text + first) << row;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk
