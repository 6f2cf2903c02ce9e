// Short names (mnemonics, register names, condition suffixes) packed into
// one integer, so that a name is classified by a switch over keys or by one
// probe of a compile-time table instead of a chain of text comparisons.
// Graph building and the lifter both read mnemonics this way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace vesk {

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_letter(char c) { return is_ascii_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr char ascii_lower(char c) {
  return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Matches no key that name_key() makes from a name of at most kMaxKeyedName bytes.
inline constexpr uint64_t kNoKey = ~uint64_t{0};
inline constexpr size_t kMaxKeyedName = 7;

// The bytes in the low 56 bits and the length in the top byte; longer texts
// share kNoKey, which suits tables whose names are all shorter.
constexpr uint64_t name_key(std::string_view text) {
  if (text.size() > kMaxKeyedName) return kNoKey;
  uint64_t key = uint64_t{text.size()} << 56;
  for (size_t i = 0; i < text.size(); ++i)
    key |= uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
  return key;
}

// As name_key, with ASCII letters folded to lower case.
// Guard: NameKey.FoldedKeyIsTheKeyOfTheLoweredText (tests/base/name_key_test.cpp); gain not
// measured on its own.
constexpr uint64_t folded_name_key(std::string_view text) {
  if (text.size() > kMaxKeyedName) return kNoKey;
  uint64_t key = uint64_t{text.size()} << 56;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned upper = static_cast<unsigned>(c - 'A') < 26u;  // branch-free fold
    key |= uint64_t{static_cast<unsigned char>(c | (upper << 5))} << (8 * i);
  }
  return key;
}

// A fixed map from short names to values, built at compile time: open
// addressing over a power-of-two number of slots with a fixed multiplicative
// hash, so a lookup is one multiply and, nearly always, one compare. The
// hash only decides where a name sits, never what a lookup returns.
// Guard: NameTable.LookupsAgreeWithASearchThroughTheEntries (tests/base/name_key_test.cpp);
// gain not measured on its own.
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

// Whether every name of a table's entries (or of a list of names) is
// `shortest` to `longest` bytes long and begins with one of `letters`: a
// pre-filter in front of a table must let all of its names through.
template <typename Entry, size_t N>
constexpr bool names_within(const Entry (&entries)[N], std::string_view letters, size_t shortest,
                            size_t longest) {
  for (const Entry& entry : entries) {
    std::string_view name;
    if constexpr (std::is_convertible_v<const Entry&, std::string_view>)
      name = entry;
    else
      name = entry.name;
    if (name.size() < shortest || name.size() > longest ||
        letters.find(name[0]) == std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace vesk
