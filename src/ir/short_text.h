// Helpers for the short texts the lifter reads. Names (register names,
// mnemonics, condition suffixes) are packed into one integer, so that its
// tables are compile-time maps probed with one multiply instead of chains of
// string comparisons; trimming and searching take the plain-ASCII path first,
// and rewritten texts live on the stack.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frontend/text.h"

namespace vesk::ir_detail {

// Matches no key that name_key() makes from a name of at most 7 bytes.
inline constexpr uint64_t kNoKey = ~uint64_t{0};

// The bytes in the low 56 bits and the length in the top byte; longer texts
// share kNoKey, which suits tables whose names are all shorter.
constexpr uint64_t name_key(std::string_view text) {
  if (text.size() > 7) return kNoKey;
  uint64_t key = uint64_t{text.size()} << 56;
  for (size_t i = 0; i < text.size(); ++i)
    key |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  return key;
}

// As name_key, with ASCII letters folded to lower case.
constexpr uint64_t folded_name_key(std::string_view text) {
  if (text.size() > 7) return kNoKey;
  uint64_t key = uint64_t{text.size()} << 56;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned upper = static_cast<unsigned>(c - 'A') < 26u;  // branch-free fold
    key |= uint64_t{static_cast<unsigned char>(c | (upper << 5))} << (8 * i);
  }
  return key;
}

// trim() for the texts capstone prints: blanks go at once, and a printable
// ASCII byte at both ends then (never white space, never part of a longer
// character) means the text is trimmed; only other texts take the Unicode path.
inline std::string_view quick_trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto plain = [](char c) { return c > ' ' && c < 0x7F; };
  if (text.empty() || (plain(text.front()) && plain(text.back()))) return text;
  return trim(text);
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

// The first ',', '[' or ']' in [p, last), else last; most bytes are none of them.
inline const char* find_delimiter(const char* p, const char* last) {
  return find_first(
      p, last,
      [](uint64_t word) {
        return bytes_equal(word, ',') | bytes_equal(word, '[') | bytes_equal(word, ']');
      },
      [](char c) { return c == ',' || c == '[' || c == ']'; });
}

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_letter(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr char ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// A fixed map from short names to values, built at compile time: open
// addressing over a power-of-two number of slots with a fixed multiplicative
// hash, so a lookup is one multiply and, nearly always, one compare. The
// hash only decides where a name sits, never what a lookup returns.
template <typename Value, size_t Slots>
class NameTable {
  static_assert((Slots & (Slots - 1)) == 0, "Slots must be a power of two");

 public:
  struct Entry {
    std::string_view name;
    Value value;
  };

  template <size_t N>
  constexpr explicit NameTable(const Entry (&entries)[N]) {
    static_assert(N < Slots, "the table needs a free slot to end every probe");
    keys_.fill(kNoKey);
    for (const Entry& entry : entries) {
      const uint64_t key = name_key(entry.name);
      if (key == kNoKey) throw "name longer than 7 bytes";  // stops the constant evaluation
      size_t i = slot(key);
      while (keys_[i] != kNoKey) {
        if (keys_[i] == key) throw "duplicate name";
        i = (i + 1) & (Slots - 1);
      }
      keys_[i] = key;
      values_[i] = entry.value;
    }
  }

  // The value stored under a key that name_key() or folded_name_key() made,
  // else `absent`.
  constexpr Value get(uint64_t key, Value absent) const {
    if (key == kNoKey) return absent;
    for (size_t i = slot(key);; i = (i + 1) & (Slots - 1)) {
      if (keys_[i] == key) return values_[i];
      if (keys_[i] == kNoKey) return absent;
    }
  }

 private:
  static constexpr size_t slot(uint64_t key) {
    size_t bits = 0;
    while ((size_t{1} << bits) < Slots) ++bits;
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
  }

  std::array<uint64_t, Slots> keys_{};
  std::array<Value, Slots> values_{};
};

// Room for a short text on the stack; longer ones (which capstone never
// prints) go to the heap.
template <size_t N>
struct Scratch {
  char small[N];
  std::string large;
  char* get(size_t size) {
    if (size <= N) return small;
    large.resize(size);
    return large.data();
  }
};

}  // namespace vesk::ir_detail
