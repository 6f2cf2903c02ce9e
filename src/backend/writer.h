// The writer that the C text is built with. Pieces go into a small staging
// buffer that stays in cache, with fixed-size copies for the constant
// fragments, and the buffer goes to the string in large blocks: appending
// each fragment to the string costs more than formatting the statement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk {

class CWriter {
 public:
  // Room that every statement may count on after begin_piece(); texts of
  // unbounded length (names) go through name() or long_text().
  static constexpr size_t kPieceRoom = 2048;

  explicit CWriter(std::string& out) : out_(out) {}
  CWriter(const CWriter&) = delete;
  CWriter& operator=(const CWriter&) = delete;
  ~CWriter() { flush(); }

  // Makes kPieceRoom bytes of room.
  void begin_piece() {
    if (static_cast<size_t>(kSize - used_) < kPieceRoom) flush();
  }

  template <size_t N>
  void lit(const char (&text)[N]) {  // a string literal, without its NUL
    std::memcpy(buf_ + used_, text, N - 1);
    used_ += N - 1;
  }
  void text(std::string_view text) {  // a short text: a register or condition name
    std::memcpy(buf_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void ch(char c) { buf_[used_++] = c; }
  void hex(uint64_t value) {
    char digits[16];
    char* first = digits + sizeof digits;
    do {
      *--first = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    text(std::string_view(first, static_cast<size_t>(digits + sizeof digits - first)));
  }
  void decimal(unsigned value) {
    char digits[10];
    char* first = digits + sizeof digits;
    do {
      *--first = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    text(std::string_view(first, static_cast<size_t>(digits + sizeof digits - first)));
  }

  // A text of any length; afterwards kPieceRoom bytes of room again.
  void long_text(std::string_view text) {
    if (text.size() + kPieceRoom <= static_cast<size_t>(kSize - used_)) {
      this->text(text);
      return;
    }
    flush();
    if (text.size() + kPieceRoom <= kSize) {
      this->text(text);
    } else {
      out_.append(text);
    }
  }

  // Direct access for a writer of its own that needs at most `size` bytes;
  // false when `size` does not fit the buffer (then write to string() after flush()).
  bool room_for(size_t size) {
    if (size + kPieceRoom <= static_cast<size_t>(kSize - used_)) return true;
    flush();
    return size + kPieceRoom <= kSize;
  }
  char* cursor() { return buf_ + used_; }
  void advance_to(char* end) { used_ = static_cast<size_t>(end - buf_); }
  std::string& string() { return out_; }

  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kSize = 32 * 1024;
  std::string& out_;
  size_t used_ = 0;
  char buf_[kSize];
};

}  // namespace vesk
