#include "base/name_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A fold that reads as its definition, for every byte at every place.
TEST(NameKey, FoldedKeyIsTheKeyOfTheLoweredText) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    for (const std::string& text : {std::string(1, c), std::string("ab") + c,
                                    c + std::string("XYZ"), std::string("Mo") + c + "vZ!x"}) {
      EXPECT_EQ(folded_name_key(text), name_key(lowered(text))) << "byte " << b;
    }
  }
  EXPECT_EQ(folded_name_key("ABCDEFGH"), kNoKey);
}

// Tables as full as a table may be and as sparse as the lifter's, probed
// with their names, near misses of them (one byte changed, a byte more or
// less, a zero byte more, other case, past seven bytes) and texts no entry
// is near; a lookup must give what a search through the entries gives.
template <size_t Slots, size_t N>
void check_against_search(const typename NameTable<int, Slots>::Entry (&entries)[N]) {
  const NameTable<int, Slots> table(entries);
  const auto search = [&](std::string_view text) {
    for (const auto& entry : entries)
      if (entry.name == text) return entry.value;
    return -1;
  };
  std::vector<std::string> probes = {"", std::string(1, '\0'), "zzzzzzz", "zzzzzzzz"};
  for (const auto& entry : entries) {
    const std::string name(entry.name);
    probes.push_back(name);
    probes.push_back(name + std::string(1, '\0'));
    probes.push_back(name + "x");
    probes.push_back(name + "xxxxxxx");
    probes.push_back(name.substr(0, name.size() - 1));
    probes.push_back(name.substr(1));
    for (size_t i = 0; i < name.size(); ++i) {
      for (const char c : {'\0', 'a', 'z', '9', '\xFF', static_cast<char>(name[i] ^ 0x20),
                           static_cast<char>(name[i] + 1)}) {
        std::string changed = name;
        changed[i] = c;
        probes.push_back(changed);
      }
    }
  }
  for (const std::string& probe : probes) {
    EXPECT_EQ(table.get(name_key(probe), -1), search(probe)) << ::testing::PrintToString(probe);
    EXPECT_EQ(table.get(folded_name_key(probe), -1), search(lowered(probe)))
        << ::testing::PrintToString(probe);
  }
}

TEST(NameTable, LookupsAgreeWithASearchThroughTheEntries) {
  // 63 names in 64 slots: probes run long, and the last name placed wraps
  // around the end.
  using Full = NameTable<int, 64>;
  static constexpr Full::Entry full[] = {
      {"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"ba", 4}, {"abc", 5}, {"acb", 6}, {"bac", 7},
      {"abcd", 8}, {"abcde", 9}, {"abcdef", 10}, {"abcdefg", 11}, {"bcdefga", 12}, {"z", 13},
      {"zz", 14}, {"zzz", 15}, {"zzzz", 16}, {"zzzzz", 17}, {"zzzzzz", 18}, {"e", 19}, {"ne", 20},
      {"nge", 21}, {"le", 22}, {"ng", 23}, {"nle", 24}, {"ge", 25}, {"nl", 26}, {"nae", 27},
      {"be", 28}, {"na", 29}, {"nbe", 30}, {"ae", 31}, {"nb", 32}, {"nc", 33}, {"s", 34},
      {"ns", 35}, {"o", 36}, {"no", 37}, {"p", 38}, {"pe", 39}, {"np", 40}, {"po", 41},
      {"r8", 42}, {"r8d", 43}, {"r8w", 44}, {"r8b", 45}, {"r10", 46}, {"r10d", 47}, {"r10w", 48},
      {"r10b", 49}, {"flags", 50}, {"rflags", 51}, {"eflags", 52}, {"endbr64", 53},
      {"endbr32", 54}, {"movsxd", 55}, {"movabs", 56}, {"syscall", 57}, {"x\xFF", 58},
      {"A", 59}, {"Ab", 60}, {"q", 61}, {"jg", 62}};
  static_assert(std::size(full) == 63);
  check_against_search<64>(full);

  using Sparse = NameTable<int, 256>;
  static constexpr Sparse::Entry sparse[] = {
      {"ax", 0}, {"al", 0}, {"ah", 0}, {"rax", 0}, {"eax", 0}, {"sil", 4}, {"r15b", 15},
      {"flags", 16}, {"rflags", 16}, {"int3", 30}, {"int", 31}, {"leave", 32}};
  check_against_search<256>(sparse);
}

}  // namespace
}  // namespace vesk
