/*
 * Turns POSIX file calls into results that carry failures as values: errno codes at the lowest
 * level, display texts above it. Writing goes from write_whole_file through write_fully to
 * write_all, and the descriptor stays with whoever opened it. read_whole_file runs its own loop,
 * using the reported size only as a first guess.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/check.h"

namespace vesk {

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Zero bytes accepted sets no errno, and retrying could loop forever.
    if (n == 0) return kNoProgress;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::optional<std::string> write_fully(int fd, std::string_view data) {
  const int code = write_all(fd, data);
  if (code == 0) return std::nullopt;
  if (code == kNoProgress) return std::string("failed to write whole buffer");
  return os_error_text(code);
}

std::optional<std::string> write_whole_file(const std::filesystem::path& path,
                                            std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error_text(errno);
  std::optional<std::string> error = write_fully(fd, text);
  ::close(fd);
  return error;
}

Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  struct stat st {};
  size_t expected = 0;
  // For a pipe, a device or a failed fstat, expected stays 0 and the loop finds the length by
  // reading.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    expected = static_cast<size_t>(st.st_size);

  std::vector<uint8_t> content;
  // Reserving before resizing leaves the spare byte: a 100-byte file gets size 100 and capacity of
  // at least 101.
  content.reserve(expected + 1);
  content.resize(expected);
  size_t filled = 0;
  // Takes the code by value, so close cannot change errno before the text is made.
  const auto fail = [fd](int code) {
    ::close(fd);
    return Error{os_error_text(code)};
  };
  for (;;) {
    if (filled == content.size()) {
      // A full buffer: one byte more tells the end of the file from a file
      // that is longer than it said, without growing the buffer first.
      uint8_t probe = 0;
      const ssize_t n = ::read(fd, &probe, 1);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      content.push_back(probe);
      // Must be set before the resize: from an empty buffer, one probed byte gives filled 1 and
      // size 65536, and reading resumes at offset 1.
      filled = content.size();
      content.resize(std::max<size_t>(content.size() * 2, 64 * 1024));
      continue;
    }
    const ssize_t n = ::read(fd, content.data() + filled, content.size() - filled);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts the unread tail, also when the file ended before its reported size; capacity is kept.
  content.resize(filled);
  // A source that filled the grown buffer exactly left no spare byte.
  if (content.capacity() == filled) content.reserve(filled + 1);
  VESK_ASSERT(content.capacity() > content.size());
  return content;
}

}  // namespace vesk
