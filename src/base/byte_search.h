// Searching short texts for bytes. The texts here are capstone's: a few
// bytes to a few dozen, by the million, so the searches are inline and the
// longer ones go eight bytes at a time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vesk {

// Marks the bytes of `word` that equal `c` with their top bit. The lowest
// mark is exact; marks above a match may be false.
constexpr uint64_t bytes_equal(uint64_t word, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
  return (x - kOnes) & ~x & (kOnes << 7);
}

// The first byte in [p, last) that `wanted` accepts, else last: eight bytes
// at a time on little-endian machines, where `marks` gives a word the top
// bit of each wanted byte (exact for the lowest), then byte by byte.
// Guard: ByteSearch.FindFirstAgreesWithPlainLoop (tests/base/byte_search_test.cpp); gain not
// measured on its own.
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

// Plain loops: the texts are a few bytes long, too short to gain from memchr.
constexpr size_t find_byte(std::string_view text, char c, size_t from = 0) {
  for (size_t i = from; i < text.size(); ++i)
    if (text[i] == c) return i;
  return std::string_view::npos;
}
constexpr bool contains(std::string_view text, char c) {
  return find_byte(text, c) != std::string_view::npos;
}

}  // namespace vesk
