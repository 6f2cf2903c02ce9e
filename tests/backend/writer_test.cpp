// The staging writer's promises, as a checked build asserts them: a piece
// gets kPieceRoom bytes and no more, a long text or a direct write renews
// that room, and nothing flushes while views into the buffer are held.
#include "backend/writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vesk {
namespace {

constexpr size_t kRoom = CWriter::kPieceRoom;

void fill(CWriter& w, size_t n) {
  for (size_t i = 0; i < n; ++i) w.ch('x');
}

TEST(CWriterDeathTest, EveryWriteStaysInTheRoomItWasPromised) {
#if !defined(VESK_CHECKS)
  GTEST_SKIP() << "the writer checks itself only in a checked build";
#endif
  // Up to the edge of each promise, with the buffer filling and flushing.
  std::string out;
  std::string expected;
  {
    const auto w = std::make_unique<CWriter>(out);
    for (int piece = 0; piece < 40; ++piece) {
      w->begin_piece();
      fill(*w, kRoom);
      expected.append(kRoom, 'x');
    }
    w->begin_piece();
    fill(*w, kRoom - 3);
    w->long_text(std::string(20000, 'l'));  // past the promise, and renewing it
    fill(*w, kRoom);
    expected += std::string(kRoom - 3, 'x') + std::string(20000, 'l') + std::string(kRoom, 'x');
    ASSERT_TRUE(w->room_for(kRoom + 10));
    char* p = w->cursor();
    for (size_t i = 0; i < kRoom + 10; ++i) *p++ = 'd';
    w->advance_to(p);
    fill(*w, kRoom);
    expected += std::string(kRoom + 10, 'd') + std::string(kRoom, 'x');
  }
  EXPECT_EQ(out, expected);

  const auto one_past_a_piece = [] {
    std::string sink;
    const auto w = std::make_unique<CWriter>(sink);
    w->begin_piece();
    fill(*w, kRoom + 1);
  };
  EXPECT_DEATH(one_past_a_piece(), "invariant failed");
  const auto past_a_long_text = [] {
    std::string sink;
    const auto w = std::make_unique<CWriter>(sink);
    w->begin_piece();
    w->long_text(std::string(5000, 'l'));
    fill(*w, kRoom + 1);
  };
  EXPECT_DEATH(past_a_long_text(), "invariant failed");
  const auto past_a_direct_write = [] {
    std::string sink;
    const auto w = std::make_unique<CWriter>(sink);
    w->begin_piece();
    ASSERT_TRUE(w->room_for(8));
    w->advance_to(w->cursor() + 9);
  };
  EXPECT_DEATH(past_a_direct_write(), "invariant failed");

  // Under a barrier, whatever may flush is refused, whether or not it would.
  const std::function<void(CWriter&)> may_flush[] = {
      [](CWriter& w) { w.begin_piece(); },
      [](CWriter& w) { w.long_text("short"); },
      [](CWriter& w) { w.room_for(1); },
      [](CWriter& w) { w.flush(); },
  };
  for (const auto& call : may_flush) {
    const auto under_a_barrier = [&] {
      std::string sink;
      const auto w = std::make_unique<CWriter>(sink);
      w->begin_piece();
      const CWriter::FlushBarrier barrier(*w);
      w->lit("held");
      call(*w);
    };
    EXPECT_DEATH(under_a_barrier(), "invariant failed");
  }
  // After the barrier, all of it is allowed again.
  std::string sink;
  {
    const auto w = std::make_unique<CWriter>(sink);
    w->begin_piece();
    { const CWriter::FlushBarrier barrier(*w); w->lit("held"); }
    for (const auto& call : may_flush) call(*w);
  }
  EXPECT_EQ(sink, "heldshort");
}

}  // namespace
}  // namespace vesk
