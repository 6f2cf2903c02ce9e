#include <gtest/gtest.h>

#include "frontend/frontend.h"

namespace vesk {
namespace {

TEST(ParseHexTarget, Table) {
  const std::string ws = "\xE2\x80\x83";  // U+2003 em space
  struct Row {
    std::string text;
    std::optional<uint64_t> expected;
  };
  const Row rows[] = {
      {"0x200", 0x200},
      {"0X200", 0x200},
      {"  0x1f ", 0x1f},
      {ws + "0x1f\t" + ws, 0x1f},
      {"200", 0x200},
      {"10", 0x10},
      {"+1f", 0x1f},
      {"0x+1f", 0x1f},
      {"ffffffffffffffff", 0xffffffffffffffffULL},
      {"0x7fFfA0", 0x7fffa0},
      {"0xffffffffffffffff", 0xffffffffffffffffULL},
      {"0x0000000000000001", 1},
      {"0x00000000000000001", 1},  // leading zeros never overflow
      {"0x1g", std::nullopt},
      {"0x1 ", 0x1},
      {"0x1:", std::nullopt},
      {"0x@", std::nullopt},
      {"0x`", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0x+", std::nullopt},
      {"-1", std::nullopt},
      {"0x-1", std::nullopt},
      {"+0x10", std::nullopt},
      {"++1", std::nullopt},
      {"rax", std::nullopt},
      {"qword ptr [rip + 0x10]", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_hex_target(row.text), row.expected) << row.text;
}

}  // namespace
}  // namespace vesk
