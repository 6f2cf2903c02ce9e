#include "base/inline_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vesk {
namespace {

// Lengths around the inline capacity of the sizes the instructions use.
template <size_t Size>
void check_round_trips() {
  for (const size_t length : {size_t{0}, size_t{1}, Size - 2, Size - 1, Size, Size + 1, size_t{200}}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    const InlineText<Size> original(text);
    EXPECT_EQ(original.view(), text) << length;
    EXPECT_EQ(original.on_heap(), length > Size - 1) << length;

    InlineText<Size> copy(original);
    EXPECT_EQ(copy, original) << length;
    InlineText<Size> moved(std::move(copy));
    EXPECT_EQ(moved.view(), text) << length;
    EXPECT_TRUE(copy.empty()) << length;  // NOLINT: a moved-from text is empty

    InlineText<Size> assigned("x");
    assigned = original;
    EXPECT_EQ(assigned.view(), text) << length;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.view(), text) << length;
    InlineText<Size>& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.view(), text) << length;
    assigned = std::string_view("short");
    EXPECT_EQ(assigned, "short") << length;
    assigned.assign(text.data(), text.size());
    EXPECT_EQ(assigned.str(), text) << length;
    assigned = assigned.view().substr(length / 2);  // a part of itself
    EXPECT_EQ(assigned.view(), std::string_view(text).substr(length / 2)) << length;
  }
}

TEST(InlineText, KeepsShortTextsInsideAndLongOnesOnTheHeap) {
  check_round_trips<9>();
  check_round_trips<16>();
  check_round_trips<31>();
  static_assert(sizeof(InlineText<9>) == 9 && sizeof(InlineText<31>) == 31);
}

TEST(InlineText, ElementsOfAGrowingListKeepTheirTexts) {
  std::vector<InlineText<16>> list;
  for (int i = 0; i < 100; ++i) list.emplace_back(std::string(static_cast<size_t>(i % 40), 'm'));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(list[static_cast<size_t>(i)].size(), static_cast<size_t>(i % 40));
  EXPECT_EQ(fmt::format("<{}>", InlineText<16>("lock add")), "<lock add>");
}

// Fixed buffers as capstone fills them: a text of every length up to the
// whole buffer (no zero byte at all), with junk after the zero byte, into
// texts that were empty, short or on the heap.
template <size_t Size, size_t N>
void check_terminated() {
  for (size_t length = 0; length <= N; ++length) {
    char buffer[N];
    std::memset(buffer, 0x7A, N);  // junk that must not be read as text
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<char>('a' + i % 26);
    if (length < N) buffer[length] = '\0';
    const std::string expected(buffer, length);
    EXPECT_EQ(bounded_length(buffer, N), length);
    for (const char* before : {"", "xy", "a text much longer than any inline capacity here"}) {
      InlineText<Size> text(before);
      text.assign_terminated(buffer);
      EXPECT_EQ(text.view(), expected) << length << " after \"" << before << '"';
      EXPECT_EQ(text.on_heap(), length > Size - 1) << length;
    }
  }
}

TEST(InlineText, TakesTextsFromFixedBuffers) {
  check_terminated<9, 32>();
  check_terminated<31, 160>();
  check_terminated<16, 21>();  // a buffer that ends inside a word
}

}  // namespace
}  // namespace vesk
