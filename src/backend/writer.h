// The writer that the C text is built with. Pieces go into a 32 KB staging
// buffer that stays in cache, with fixed-size copies for the constant
// fragments, and the buffer goes to the string in large blocks: appending
// each fragment to the string costs more than formatting the statement.
// Guard: EmitCProgram.BodiesManyBuffersLongReadAsTheirStatementsAlone and
// .LongTextsAndLongBodiesKeepEveryByte (tests/backend/unit_test.cpp); gain not measured on its own.
//
// In a checked build every write asserts that it fits the room it was
// promised, and a section that holds views into the buffer forbids flushes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/check.h"

namespace vesk {

class CWriter {
 public:
  // Room that every statement may count on after begin_piece(); texts of
  // unbounded length (names) go through long_text() or room_for().
  static constexpr size_t kPieceRoom = 2048;

  explicit CWriter(std::string& out) : out_(out) {}
  CWriter(const CWriter&) = delete;
  CWriter& operator=(const CWriter&) = delete;
  ~CWriter() { flush(); }

  // Makes kPieceRoom bytes of room.
  void begin_piece() {
    check_may_flush();
    if (static_cast<size_t>(kSize - used_) < kPieceRoom) flush();
    promise_room();
  }

  template <size_t N>
  void lit(const char (&text)[N]) {  // a string literal, without its NUL
    check_fits(N - 1);
    std::memcpy(buf_ + used_, text, N - 1);
    used_ += N - 1;
  }
  void text(std::string_view text) {  // a short text: a register or condition name
    check_fits(text.size());
    std::memcpy(buf_ + used_, text.data(), text.size());
    used_ += text.size();
  }
  void ch(char c) {
    check_fits(1);
    buf_[used_++] = c;
  }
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
    check_may_flush();
    if (text.size() + kPieceRoom <= static_cast<size_t>(kSize - used_)) {
      allow_direct(text.size());
      this->text(text);
      promise_room();
      return;
    }
    flush();
    if (text.size() + kPieceRoom <= kSize) {
      allow_direct(text.size());
      this->text(text);
    } else {
      out_.append(text);
    }
    promise_room();
  }

  // Direct access for a writer of its own that needs at most `size` bytes;
  // false when `size` does not fit the buffer (then write to string() after
  // flush()). Either way kPieceRoom bytes of room follow.
  bool room_for(size_t size) {
    check_may_flush();
    if (size + kPieceRoom <= static_cast<size_t>(kSize - used_)) {
      allow_direct(size);
      return true;
    }
    flush();
    const bool fits = size + kPieceRoom <= kSize;
    if (fits) allow_direct(size);
    return fits;
  }
  char* cursor() { return buf_ + used_; }
  // Ends a direct write that room_for() allowed.
  void advance_to(char* end) {
#if defined(VESK_CHECKS)
    VESK_ASSERT(end >= cursor() && end <= buf_ + direct_end_);
#endif
    used_ = static_cast<size_t>(end - buf_);
    promise_room();
  }
  std::string& string() { return out_; }

  void flush() {
    check_may_flush();
    out_.append(buf_, used_);
    used_ = 0;
    promise_room();
  }

  // While one lives, nothing that may flush the writer is called: its caller
  // holds views into the buffer (from cursor()). Checked in a checked build;
  // nothing otherwise.
  class FlushBarrier {
   public:
#if defined(VESK_CHECKS)
    explicit FlushBarrier(CWriter& writer) : writer_(writer) { ++writer_.flush_barriers_; }
    ~FlushBarrier() { --writer_.flush_barriers_; }

   private:
    CWriter& writer_;
#else
    explicit FlushBarrier(CWriter&) {}
#endif
    FlushBarrier(const FlushBarrier&) = delete;
    FlushBarrier& operator=(const FlushBarrier&) = delete;
  };

 private:
  static constexpr size_t kSize = 32 * 1024;
  static_assert(kPieceRoom < kSize, "begin_piece() must be able to make its room");

  // The bytes of a write fit the buffer and the room promised to the piece.
  void check_fits([[maybe_unused]] size_t n) const {
#if defined(VESK_CHECKS)
    VESK_ASSERT(used_ + n <= kSize);
    VESK_ASSERT(used_ + n <= room_end_);
#endif
  }
  // Whether a flush would pull the buffer from under views that are held.
  void check_may_flush() const {
#if defined(VESK_CHECKS)
    VESK_ASSERT(flush_barriers_ == 0);
#endif
  }
  // The piece may count on kPieceRoom bytes from here.
  void promise_room() {
#if defined(VESK_CHECKS)
    room_end_ = used_ + kPieceRoom;
    direct_end_ = used_;
    VESK_ASSERT(room_end_ <= kSize);
#endif
  }
  // The next `size` bytes may be written although they exceed the promise.
  void allow_direct([[maybe_unused]] size_t size) {
#if defined(VESK_CHECKS)
    direct_end_ = used_ + size;
    if (room_end_ < direct_end_) room_end_ = direct_end_;
#endif
  }

  std::string& out_;
  size_t used_ = 0;
#if defined(VESK_CHECKS)
  size_t room_end_ = kPieceRoom;  // end of the room promised to the current piece
  size_t direct_end_ = 0;         // end of the direct write room_for() allowed
  int flush_barriers_ = 0;
#endif
  char buf_[kSize];
  static_assert(sizeof buf_ == 32 * 1024, "the 32 KB the comments speak of");
};

}  // namespace vesk
