// Text routines shared by the stages: UTF-8 checks, Unicode white-space
// trimming and reading hexadecimal branch targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// `text` without leading and trailing Unicode white space (the White_Space
// property). Ill-formed bytes are never white space.
std::string_view trim(std::string_view text);

// Reads a branch or call operand as an address: optional "0x"/"0X", then an
// optional "+", then hexadecimal digits whose value fits in 64 bits.
std::optional<uint64_t> parse_hex_target(std::string_view text);

// Display text of an operating-system error: its message, then " (os error N)".
std::string os_error_text(int code);

// Writes all of `data` to `fd`, repeating interrupted and partial writes.
// Returns the display text of the failure, or nothing on success.
std::optional<std::string> write_fully(int fd, std::string_view data);

}  // namespace vesk
