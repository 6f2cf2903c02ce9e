// Operating-system errors and whole-file reads and writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk {

// Display text of an operating-system error: its message, then " (os error N)".
std::string os_error_text(int code);

// What write_all returns when a write accepted no byte at all.
inline constexpr int kNoProgress = -1;

// Writes all of `data` to `fd`, repeating interrupted and partial writes.
// Returns 0, the errno of the failed write, or kNoProgress. Allocates
// nothing, so that it serves when the heap is exhausted.
int write_all(int fd, std::string_view data);

// write_all with the display text of its failure, or nothing on success.
std::optional<std::string> write_fully(int fd, std::string_view data);

// Writes `text` as the whole content of `path` (created or truncated).
// Returns the display text of the error, or nothing on success.
std::optional<std::string> write_whole_file(const std::filesystem::path& path,
                                            std::string_view text);

// The whole content of the file at `path`, however its size was reported
// (a pipe or a device reports none). Its capacity holds one byte more, so
// that a terminator can follow the content without moving it.
Result<std::vector<uint8_t>> read_whole_file(const std::filesystem::path& path);

}  // namespace vesk
