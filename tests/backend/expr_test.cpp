/*
 * Pins the exact C text that the back end produces for operands, addresses, conditions and
 * identifiers. The tests walk tables of inputs beside their expected strings, so one changed space
 * or parenthesis is enough to fail a row. They share only constants and a register helper, and do
 * not depend on the order in which they run.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "backend/backend.h"

namespace vesk {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Rows vary the version to show that it leaves no trace in the text: version 3 of rax still reads
// cpu.rax.
SsaReg ssa(Reg reg, uint32_t version = 0) { return SsaReg{reg, version}; }

TEST(FormatOperand, Forms) {
  struct Row {
    Operand operand;
    std::string expected;
  };
  // Negative immediates are written as a magnitude behind a minus sign with the suffix LL, the
  // others with ULL. kMin is the hard case, because its magnitude 0x8000000000000000 does not fit
  // int64_t.
  const Row rows[] = {
      {Imm{0}, "0x0ULL"},
      {Imm{-1}, "(-0x1LL)"},
      {Imm{255}, "0xffULL"},
      {Imm{kMax}, "0x7fffffffffffffffULL"},
      {Imm{kMin}, "(-0x8000000000000000LL)"},
      {ssa(Reg::Rax, 3), "cpu.rax"},
      {ssa(Reg::R15), "cpu.r15"},
      {ssa(Reg::Rflags, 2), "cpu.rflags"},
      {ssa(Reg(Reg::Tmp, 7)), "tmp"},
      {MemOperand{}, "*(uint64_t*)(0)"},
      {MemOperand{-8, ssa(Reg::Rbp), std::nullopt, 1}, "*(uint64_t*)((uintptr_t)cpu.rbp + (-0x8LL))"},
      {MemOperand{16, ssa(Reg::Rax, 1), ssa(Reg::Rcx, 2), 4},
       "*(uint64_t*)((uintptr_t)cpu.rax + (uintptr_t)cpu.rcx * 4 + 0x10)"},
  };
  for (const Row& row : rows) EXPECT_EQ(format_operand(row.operand), row.expected);
}

TEST(FormatAddress, Terms) {
  struct Row {
    std::optional<Reg> base;
    std::optional<Reg> index;
    uint8_t scale;
    int64_t disp;
    std::string expected;
  };
  // Scales 0 and 1 both drop the factor, and a zero displacement is dropped unless no other term
  // is left. Unlike an immediate, a positive displacement carries no suffix: 16 gives 0x10 here
  // but would give 0x10ULL as an operand.
  const Row rows[] = {
      {std::nullopt, std::nullopt, 1, 0, "0"},
      {Reg::Rbp, std::nullopt, 1, -8, "(uintptr_t)cpu.rbp + (-0x8LL)"},
      {Reg::Rax, Reg::Rcx, 4, 16, "(uintptr_t)cpu.rax + (uintptr_t)cpu.rcx * 4 + 0x10"},
      {std::nullopt, Reg::Rsi, 1, 0, "(uintptr_t)cpu.rsi"},
      {std::nullopt, Reg::Rsi, 0, 0, "(uintptr_t)cpu.rsi"},
      {std::nullopt, Reg::R9, 255, 0, "(uintptr_t)cpu.r9 * 255"},
      {std::nullopt, std::nullopt, 1, 64, "0x40"},
      {std::nullopt, std::nullopt, 1, kMin, "(-0x8000000000000000LL)"},
      {std::nullopt, std::nullopt, 1, kMax, "0x7fffffffffffffff"},
      {Reg::Rbx, Reg::Rbx, 1, 0, "(uintptr_t)cpu.rbx + (uintptr_t)cpu.rbx"},
      {Reg(Reg::Tmp, 1), std::nullopt, 8, -1, "(uintptr_t)tmp + (-0x1LL)"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(format_address(row.base, row.index, row.scale, row.disp), row.expected);
}

TEST(ConditionToC, EveryCondition) {
  // Bit 0 means equal, bit 1 unsigned less and bit 2 signed less, so LessEqual tests bits 0 and 2.
  // The sign, overflow and parity conditions have no bit of their own and test the whole word.
  const std::pair<Condition, std::string> rows[] = {
      {Condition::Equal, "(cpu.rflags & 1)"},
      {Condition::NotEqual, "(!(cpu.rflags & 1))"},
      {Condition::Less, "(cpu.rflags & 4)"},
      {Condition::LessEqual, "((cpu.rflags & 1) || (cpu.rflags & 4))"},
      {Condition::Greater, "(!(cpu.rflags & 1) && !(cpu.rflags & 4))"},
      {Condition::GreaterEqual, "(!(cpu.rflags & 4))"},
      {Condition::Below, "(cpu.rflags & 2)"},
      {Condition::BelowEqual, "((cpu.rflags & 1) || (cpu.rflags & 2))"},
      {Condition::Above, "(!(cpu.rflags & 1) && !(cpu.rflags & 2))"},
      {Condition::AboveEqual, "(!(cpu.rflags & 2))"},
      {Condition::Sign, "(cpu.rflags)"},
      {Condition::NotSign, "(!cpu.rflags)"},
      {Condition::Overflow, "(cpu.rflags)"},
      {Condition::NotOverflow, "(!cpu.rflags)"},
      {Condition::Parity, "(cpu.rflags)"},
      {Condition::NotParity, "(!cpu.rflags)"},
  };
  for (const auto& [cond, expected] : rows) {
    EXPECT_EQ(condition_to_c(cond), expected) << static_cast<int>(cond);
    // Both functions must give the same text for a condition, so a change to one has to be made in
    // the other.
    EXPECT_EQ(condition_text(cond), expected) << static_cast<int>(cond);
  }
}

TEST(SanitizeIdentifier, OneUnderscorePerCharacter) {
  // The digit rule looks at the result, not the input. Literals are split after an escape such as
  // \xfe when a hex digit follows, since the escape would otherwise swallow it.
  const std::pair<std::string, std::string> rows[] = {
      {"", "_anon"},
      {".", "_"},
      {"9lives", "_9lives"},
      {"1", "_1"},
      {"a.b$c", "a_b_c"},
      {"main", "main"},
      {"Foo Bar@plt", "Foo_Bar_plt"},
      {"__x..y", "__x__y"},
      {"na\xc3\xafve", "na_ve"},          // two-byte letter
      {"\xe2\x82\xac" "9", "_9"},         // three-byte sign first: no digit first
      {"x\xf0\x9f\x98\x80y", "x_y"},      // four-byte character
      {"\xd9\xa3", "_"},                  // a non-ASCII digit is not a digit
      // Ill-formed bytes count as the character that would replace them.
      {"a\xff\xfe" "b", "a__b"},
      {"\xe2\x82", "_"},
      {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(sanitize_identifier(input), expected) << input;
}

TEST(SanitizeIdentifier, AppendingFormAddsToTheEnd) {
  // The digit rule applies to the appended name alone, so 7up gets its underscore although out
  // already holds text.
  std::string out = "uint64_t ";
  append_identifier(out, "7up");
  append_identifier(out, "");
  EXPECT_EQ(out, "uint64_t _7up_anon");
}

}  // namespace
}  // namespace vesk
