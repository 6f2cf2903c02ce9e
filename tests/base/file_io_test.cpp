/*
 * Runs whole-file writing and reading against the real file system. A write returns nothing on
 * success and the error text on failure, while a read returns either the bytes or an Error. The
 * expected messages carry Linux error numbers, and devices, a pipe and a directory stand in for
 * files whose size says little about their content.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

fs::path scratch_dir(const std::string& name) { return testing::scratch_dir("file-io-" + name); }

TEST(FileIo, WholeFileWrite) {
  const fs::path dir = scratch_dir("write");
  const fs::path file = dir / "out.c";
  ASSERT_EQ(write_whole_file(file, "first, longer text"), std::nullopt);
  ASSERT_EQ(write_whole_file(file, "second"), std::nullopt);  // truncated, not appended
  EXPECT_EQ(testing::read_file(file), "second");
  EXPECT_EQ(write_whole_file(dir, "x"), "Is a directory (os error 21)");
  // A missing parent directory is an error and must not be created on the way, which the next
  // check confirms.
  EXPECT_EQ(write_whole_file(dir / "no" / "such.c", "x"), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir / "no"));
  // This device opens normally but refuses the data, so the failure comes after a successful open.
  if (fs::exists("/dev/full")) {
    EXPECT_EQ(write_whole_file("/dev/full", "x"), "No space left on device (os error 28)");
  }
}

TEST(FileIo, WholeFileRead) {
  const fs::path dir = scratch_dir("read");
  const fs::path file = dir / "in.bin";
  // The explicit length keeps the zero byte and the two bytes after it. The literal is split
  // because E is a hex digit and would join the escape.
  const std::string bytes("\x7f" "ELF\0\1\2", 7);
  std::ofstream(file, std::ios::binary) << bytes;
  const auto read = read_whole_file(file);
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(read));
  const auto& content = std::get<std::vector<uint8_t>>(read);
  EXPECT_EQ(std::string(content.begin(), content.end()), bytes);
  EXPECT_GT(content.capacity(), content.size());  // room for a terminator

  // A device reports no size and is read to its end all the same.
  const auto empty = read_whole_file("/dev/null");
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(empty));
  EXPECT_TRUE(std::get<std::vector<uint8_t>>(empty).empty());

  // A pipe, whose size is unknown, that fills the grown buffer exactly: the
  // room for a terminator is there all the same.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string piped(64 * 1024, 'p');
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(piped.size()));  // one write, never blocking
  // Nothing reads yet, so the pipe must hold the whole text. Closing the write end afterwards lets
  // the reader reach the end.
  const ssize_t written = ::write(fds[1], piped.data(), piped.size());
  ::close(fds[1]);
  ASSERT_EQ(written, static_cast<ssize_t>(piped.size()));
  // The read end stays open until the read returns, because this path exists only as long as the
  // descriptor.
  const auto from_pipe = read_whole_file("/proc/self/fd/" + std::to_string(fds[0]));
  ::close(fds[0]);
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(from_pipe));
  const auto& pipe_content = std::get<std::vector<uint8_t>>(from_pipe);
  EXPECT_EQ(std::string(pipe_content.begin(), pipe_content.end()), piped);
  EXPECT_GT(pipe_content.capacity(), pipe_content.size());

  const auto missing = read_whole_file(dir / "nope");
  ASSERT_TRUE(std::holds_alternative<Error>(missing));
  EXPECT_EQ(std::get<Error>(missing).message, "No such file or directory (os error 2)");
  const auto directory = read_whole_file(dir);
  ASSERT_TRUE(std::holds_alternative<Error>(directory));
  EXPECT_EQ(std::get<Error>(directory).message, "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vesk
