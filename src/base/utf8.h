// Text routines shared by the stages: UTF-8 checks, Unicode white-space
// trimming and reading hexadecimal branch targets.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Marks the bytes of `word` that equal `c` with their top bit. The lowest
// mark is exact; marks above a match may be false.
constexpr uint64_t bytes_equal(uint64_t word, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & (kOnes << 7);
}

// The first byte in [p, last) that `wanted` accepts, else last: eight bytes
// at a time on little-endian machines, where `marks` gives a word the top
// bit of each wanted byte (exact for the lowest), then byte by byte. Inline:
// the texts are short and come by the million.
template <typename Marks, typename Wanted>
inline const char* find_first(const char* p, const char* last, Marks marks, Wanted wanted) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; last - p >= 8; p += 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (const uint64_t found = marks(word); found != 0)
        return p + std::countr_zero(found) / 8;
    }
  }
  while (p != last && !wanted(*p)) ++p;
  return p;
}

// strnlen(text, capacity).
inline size_t bounded_length(const char* text, size_t capacity) {
  const char* end = find_first(
      text, text + capacity, [](uint64_t word) { return bytes_equal(word, '\0'); },
      [](char c) { return c == '\0'; });
  return static_cast<size_t>(end - text);
}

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

}  // namespace vesk
