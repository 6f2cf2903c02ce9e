// An owned text that lives inside the object when it is at most Size - 1
// bytes long and on the heap otherwise. Capstone prints mnemonics of a few
// bytes and operand texts that nearly always fit 30, so decoded instructions
// carry their texts without an allocation of their own and are moved with
// one copy of their bytes. A text on the heap keeps its length in front of
// its bytes, so the object needs room only for a pointer and the tag byte.
// Guard: InlineText.KeepsShortTextsInsideAndLongOnesOnTheHeap and .TakesTextsFromFixedBuffers
// (tests/base/inline_text_test.cpp), against std::string; gain: a decoded instruction 96 bytes
// plus heap → 64 bytes, with 99.8 % of gdb's mnemonics and 99.2 % of its operand texts inline.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

#include "base/byte_search.h"

namespace vesk {

template <size_t Size>
class InlineText {
  static_assert(Size >= 9, "room for a pointer and a tag byte");
  static_assert(Size <= 256, "the tag byte holds the inline length");

 public:
  static constexpr size_t kInlineCapacity = Size - 1;

  InlineText() noexcept { raw_[kTag] = 0; }
  InlineText(std::string_view text) { init(text.data(), text.size()); }  // NOLINT: implicit by design
  InlineText(const char* text) : InlineText(std::string_view(text)) {}  // NOLINT
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}  // NOLINT
  InlineText(const InlineText& other) { init(other.data(), other.size()); }
  InlineText(InlineText&& other) noexcept {
    std::memcpy(raw_, other.raw_, Size);
    other.raw_[kTag] = 0;
  }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) assign(other.data(), other.size());
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, Size);
      other.raw_[kTag] = 0;
    }
    return *this;
  }
  InlineText& operator=(std::string_view text) {
    assign(text.data(), text.size());
    return *this;
  }
  InlineText& operator=(const char* text) { return *this = std::string_view(text); }
  InlineText& operator=(const std::string& text) { return *this = std::string_view(text); }
  ~InlineText() { release(); }

  // Replaces the content; `text` may be part of it.
  void assign(const char* text, size_t size) {
    if (!on_heap() && size <= kInlineCapacity) {
      std::memmove(raw_, text, size);  // the text may lie in this very buffer
      raw_[kTag] = static_cast<unsigned char>(size);
      return;
    }
    InlineText fresh;
    fresh.init(text, size);
    *this = std::move(fresh);
  }

  // Replaces the content with the text that starts `buffer` and ends at its
  // first zero byte or at its end, as in capstone's fixed-size fields. A
  // short text is copied as one block of fixed size: no call, no branch on
  // its length. The inline bytes past the end then hold whatever followed
  // the text in `buffer`; only the first size() are ever read.
  template <size_t N>
  void assign_terminated(const char (&buffer)[N]) {
    static_assert(N >= kInlineCapacity, "the block copy reads kInlineCapacity bytes");
    const size_t size = bounded_length(buffer, N);
    if (!on_heap() && size <= kInlineCapacity) {
      std::memcpy(raw_, buffer, kInlineCapacity);
      raw_[kTag] = static_cast<unsigned char>(size);
      return;
    }
    assign(buffer, size);
  }

  bool on_heap() const { return raw_[kTag] == kHeap; }
  size_t size() const { return on_heap() ? heap_size() : raw_[kTag]; }
  bool empty() const { return size() == 0; }
  const char* data() const {
    return on_heap() ? heap_pointer() : reinterpret_cast<const char*>(raw_);
  }
  char operator[](size_t i) const { return data()[i]; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }

  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  std::string str() const { return std::string(view()); }

  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const InlineText& text) {
    return out << text.view();
  }

 private:
  static constexpr size_t kTag = Size - 1;
  static constexpr unsigned char kHeap = 0xFF;

  void init(const char* text, size_t size) {
    if (size <= kInlineCapacity) {
      std::memcpy(raw_, text, size);
      raw_[kTag] = static_cast<unsigned char>(size);
      return;
    }
    char* block = new char[sizeof(size_t) + size];
    std::memcpy(block, &size, sizeof size);
    std::memcpy(block + sizeof size, text, size);
    std::memcpy(raw_, &block, sizeof block);
    raw_[kTag] = kHeap;
  }
  void release() {
    if (on_heap()) delete[] heap_block();
    raw_[kTag] = 0;
  }
  char* heap_block() const {
    char* block;
    std::memcpy(&block, raw_, sizeof block);
    return block;
  }
  const char* heap_pointer() const { return heap_block() + sizeof(size_t); }
  size_t heap_size() const {
    size_t size;
    std::memcpy(&size, heap_block(), sizeof size);
    return size;
  }

  // Byte-aligned, so that a text packs beside other fields without padding.
  unsigned char raw_[Size];
};

static_assert(sizeof(InlineText<9>) == 9 && alignof(InlineText<9>) == 1);
static_assert(sizeof(InlineText<16>) == 16 && alignof(InlineText<16>) == 1);
static_assert(sizeof(InlineText<31>) == 31 && alignof(InlineText<31>) == 1);

}  // namespace vesk

template <size_t Size>
struct fmt::formatter<vesk::InlineText<Size>> : fmt::formatter<std::string_view> {
  auto format(const vesk::InlineText<Size>& text, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(text.view(), ctx);
  }
};
