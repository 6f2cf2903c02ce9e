// Operand and condition parsing: one table per routine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/ir.h"
#include "ir_text.h"
#include "base/log.h"

namespace vesk {
namespace {

using namespace vesk::test;
using std::string_view_literals::operator""sv;

// Checks the parsers that turn pieces of operand text into IR values, one table for each routine,
// and then the version counter they read from. Rows give the complete expected result and do not
// depend on one another. Registers and immediates report failure as an empty optional; operands
// and conditions return a default instead and log a warning, so their tests use the ParseLog
// fixture to compare the captured records as well.
class ParseLog : public ::testing::Test {
 protected:
  void SetUp() override { log::set_capture(&records); }
  // Detaches the log from the records before the fixture that owns them is destroyed.
  void TearDown() override { log::set_capture(nullptr); }
  std::vector<std::string> records;
};

// A name of any listed width gives the full register, so "al", "ah" and "eax" are all Rax and the
// width is lost. The whole trimmed text must match, which is why "raxx" fails.
TEST(ParseRegister, NamesOfEveryWidthAndCase) {
  const struct {
    std::string_view text;
    std::optional<Reg> expected;
  } cases[] = {
      {"RAX", Reg::Rax}, {" eax ", Reg::Rax}, {"Al", Reg::Rax}, {"ah", Reg::Rax}, {"ax", Reg::Rax},
      {"bh", Reg::Rbx}, {"ecx", Reg::Rcx}, {"dl", Reg::Rdx}, {"sil", Reg::Rsi}, {"si", Reg::Rsi},
      {"dil", Reg::Rdi}, {"spl", Reg::Rsp}, {"esp", Reg::Rsp}, {"bpl", Reg::Rbp}, {"bp", Reg::Rbp},
      {"r8", Reg::R8}, {"r8b", Reg::R8}, {"r9w", Reg::R9}, {"r10", Reg::R10}, {"r11d", Reg::R11},
      {"R12W", Reg::R12}, {"r13b", Reg::R13}, {"r14", Reg::R14}, {"r15b", Reg::R15},
      {"flags", Reg::Rflags}, {"rflags", Reg::Rflags}, {"EFLAGS", Reg::Rflags},
      // Not general-purpose registers of the IR.
      {"rip", std::nullopt}, {"eip", std::nullopt}, {"ip", std::nullopt}, {"xmm0", std::nullopt},
      {"fs", std::nullopt}, {"st(0)", std::nullopt}, {"mm0", std::nullopt}, {"r16", std::nullopt},
      {"r8l", std::nullopt}, {"", std::nullopt}, {"raxx", std::nullopt}, {"tmp", std::nullopt},
      // Only ASCII letters fold; the length counts bytes, an embedded NUL included.
      {"r\xC3\xA1x", std::nullopt}, {"\xEF\xBC\xB2\xEF\xBC\xA1\xEF\xBC\xB8", std::nullopt},
      {"rax\0"sv, std::nullopt}, {"e\0"sv, std::nullopt},
      // Unicode white space is trimmed.
      {"\xC2\xA0rbx\xE2\x80\x83", Reg::Rbx},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_register(c.text), c.expected) << "'" << c.text << "'";
}

// Without a minus, hexadecimal is taken as a 64-bit pattern, so 0xffffffffffffffff is -1, while
// decimal stops at INT64_MAX. After a minus the rest is read as a signed number and then negated:
// "--5" reads -5 and gives 5. So "-9223372036854775808" fails because its digits alone do not fit,
// and with two minus signs INT64_MIN is read and its negation wraps back to itself.
TEST(ParseImmediate, DecimalHexadecimalAndSigns) {
  const std::optional<int64_t> none;
  const struct {
    std::string_view text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"0", 0}, {"012", 12}, {"+5", 5}, {"  42 ", 42}, {"- 5", -5}, {"-0x10", -16}, {"-16", -16},
      {"0X1F", 31}, {"0x+1f", 31}, {"0xDeadBeef", 0xdeadbeef}, {"-+5", -5}, {"-0x+10", -16},
      {"0x", none}, {"-0x", none}, {"0x+", none}, {"0x-", none}, {"0x-1", none}, {"0x++1", none},
      {"-0x-1", 1}, {"--5", 5},
      {"0xffffffffffffffff", -1}, {"0x8000000000000000", INT64_MIN},
      {"0x10000000000000000", none}, {"0x0ffffffffffffffff", -1}, {"0x000000000000000000ff", 255},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", none},
      {"-9223372036854775807", INT64_MIN + 1}, {"-9223372036854775808", none},
      {"-0x8000000000000000", none}, {"-0x7fffffffffffffff", INT64_MIN + 1},
      {"--9223372036854775808", INT64_MIN}, {"99999999999999999999", none},
      {"10h", none}, {"1_000", none}, {"0b1", none}, {"5 5", none}, {"0x 5", none},
      {"", none}, {"   ", none}, {"+", none}, {"-", none}, {"+-5", none}, {"++5", none},
      {"rax", none}, {"0x1g", none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_immediate(c.text), c.expected) << "'" << c.text << "'";
}

// The word is matched in any case, but only at the very start and with its blank behind it, so "
// qword ptr [rax]" and "qword ptr[rax]" come back unchanged. Nothing is trimmed from the rest.
TEST(StripSizePrefix, RemovesOneLeadingSizeWord) {
  const struct {
    std::string_view text, expected;
  } cases[] = {
      {"QWORD PTR [rax]", "[rax]"},
      {"byte ptr byte ptr x", "byte ptr x"},
      {"Qword Ptr X", "X"},
      {"xmmword ptr [rsp + 0x20]", "[rsp + 0x20]"},
      {"zmmword ptr [rdi]", "[rdi]"},
      {"tbyte ptr [rbp - 0x10]", "[rbp - 0x10]"},
      {"YMMWORD PTR [rsp]", "[rsp]"},
      {"tword ptr x", "x"},
      {"oword ptr [rax]", "[rax]"},
      {"word ptr [rax]", "[rax]"},
      {"dword ptr  [rax]", " [rax]"},  // one blank belongs to the word, the rest stays
      {"qword ptr[rax]", "qword ptr[rax]"},
      {"xword ptr [rax]", "xword ptr [rax]"},
      {" qword ptr [rax]", " qword ptr [rax]"},
      {"byte ptr", "byte ptr"},
      {"rax", "rax"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_size_prefix(c.text), c.expected) << "'" << c.text << "'";
}

TEST(ParseMemoryOperand, TermsScaledIndexAndDisplacement) {
  const SsaReg rax = V(Reg::Rax, 0), rbx = V(Reg::Rbx, 0), rcx = V(Reg::Rcx, 0);
  const SsaReg rbp = V(Reg::Rbp, 0), rsp = V(Reg::Rsp, 0);
  std::string long_text = "[rax";
  // Each round adds a term of -1, so a term lost or cut off along the way would show in the sum of
  // -100.
  for (int i = 0; i < 100; ++i) long_text += " -  1";  // both rewrites grow it past the stack buffers
  long_text += "]";
  // The first plain register becomes the base, the second the index with scale 1, and later ones
  // are dropped. A scaled term takes the index even if it is filled: "[rax + rbx + rcx*2]" gives
  // rcx with scale 2. The scale keeps its low eight bits, so 0x104 becomes 4 and -1 becomes 0xff.
  // Numbers add up to the displacement, and names that are not IR registers, such as rip, add
  // nothing. A minus before a register has no effect on the result.
  const struct {
    std::string_view text;
    MemOperand expected;
  } cases[] = {
      {"qword ptr [rbp - 8]", M(-8, rbp)},
      {"[rax + rbx*4 + 0x10]", M(16, rax, rbx, 4)},
      {"[8*rbx]", M(0, std::nullopt, rbx, 8)},
      {"[rbx*8 + rax]", M(0, rax, rbx, 8)},
      {"[rax + rbx + rcx]", M(0, rax, rbx)},
      {"[rax + rbx + rcx*2]", M(0, rax, rcx, 2)},
      {"[rbx - rax]", M(0, rbx, rax)},
      {"qword ptr fs:[0x28]", M(0x28)},
      {"[rip + 0xfe2]", M(0xfe2)},
      {"[rax + xmm1*4]", M(0, rax)},
      {"[rax*4*2]", M(0)},
      {"[rax*0x104]", M(0, std::nullopt, rax, 4)},
      {"[rax*]", M(0, std::nullopt, rax, 1)},
      {"[rcx*-1]", M(0, std::nullopt, rcx, 0xff)},
      {"[0]", M(0)},
      {"[rax", M(0, rax)},
      {"[[rax", M(0, rax)},
      {"[rax + 8 + 8]", M(16, rax)},
      {"[rax - -5]", M(5, rax)},
      {"[rsp + 0xffffffffffffffff]", M(-1, rsp)},
      {"[0x7fffffffffffffff + 1]", M(INT64_MIN)},  // the displacement wraps
      {"[rax + foo - 4]", M(-4, rax)},
      {"rbp - 8", M(-8, rbp)},
      {"  XMMWORD PTR [RSP + 0x20]  ", M(0x20, rsp)},
      {"[ rbx -  8 ]", M(-8, rbx)},
      {"[]", M(0)},
      {"]rax[rbx", M(0, rbx)},  // a "]" before the "[" closes nothing
      {"", M(0)},
      {long_text, M(-100, rax)},
  };
  // An empty map gives version 0 for the registers in the table.
  const VersionMap map;
  for (const auto& c : cases) {
    const Operand got = parse_memory_operand(c.text, map);
    // The expected value is wrapped in an Operand, so the check also fails if the parser returns a
    // register or an immediate.
    EXPECT_EQ(got, Operand(c.expected)) << "'" << c.text << "' gave " << describe(got);
  }
}

// Three definitions leave rax at 2 and rbx at 1. Rcx is absent from the result because rax and
// rbx*2 have already filled base and index.
TEST(ParseMemoryOperand, RegistersCarryTheirCurrentVersion) {
  VersionMap map;
  next_version(map, Reg::Rax);
  next_version(map, Reg::Rax);
  next_version(map, Reg::Rbx);
  const Operand got = parse_memory_operand("[rax + rbx*2 + rcx]", map);
  EXPECT_EQ(got, Operand(M(0, V(Reg::Rax, 2), V(Reg::Rbx, 1), 2))) << describe(got);
  EXPECT_EQ(current_version(map, Reg::Rax), 2u);  // reading never defines
}

// Text that is no register, number or memory operand becomes Imm(0). That equals a genuine "0", so
// the warning is what tells them apart; it quotes the trimmed text, 'st(0)' for " st(0) ".
TEST_F(ParseLog, ParseOperandKindsAndItsWarning) {
  const struct {
    std::string_view text;
    Operand expected;
    const char* warning;  // nullptr: no record
  } cases[] = {
      {"rbx", R(Reg::Rbx, 0), nullptr},
      {" EAX ", R(Reg::Rax, 0), nullptr},
      {"0x200", I(512), nullptr},
      {"-1", I(-1), nullptr},
      {" [rax] ", M(0, V(Reg::Rax, 0)), nullptr},
      {"qword ptr [xmm0 + foo]", M(0), nullptr},  // a memory operand never warns
      {"xmm0", I(0), "[WARN  vesk::ir] Cannot parse operand 'xmm0', treating as Imm(0)\n"},
      {" st(0) ", I(0), "[WARN  vesk::ir] Cannot parse operand 'st(0)', treating as Imm(0)\n"},
      {"", I(0), "[WARN  vesk::ir] Cannot parse operand '', treating as Imm(0)\n"},
  };
  const VersionMap map;
  for (const auto& c : cases) {
    // Records left by the row before would break the check for none.
    records.clear();
    const Operand got = parse_operand(c.text, map);
    EXPECT_EQ(got, c.expected) << "'" << c.text << "' gave " << describe(got);
    if (c.warning == nullptr)
      EXPECT_TRUE(records.empty()) << "'" << c.text << "'";
    else
      EXPECT_EQ(records, std::vector<std::string>{c.warning}) << "'" << c.text << "'";
  }
}

// One leading "j" is removed and the rest must match exactly, with no trimming or case folding. So
// "jjz" fails with the suffix "jz", and "JE" fails whole. Callers must pass lower case. Unknown
// suffixes give Equal, which only the warning distinguishes from a real "e".
TEST_F(ParseLog, ParseConditionSuffixesAndItsWarning) {
  using C = Condition;
  const struct {
    std::string_view text;
    Condition expected;
    const char* warned_suffix;  // nullptr: no record
  } cases[] = {
      {"e", C::Equal, nullptr}, {"z", C::Equal, nullptr}, {"ne", C::NotEqual, nullptr},
      {"nz", C::NotEqual, nullptr}, {"l", C::Less, nullptr}, {"nge", C::Less, nullptr},
      {"le", C::LessEqual, nullptr}, {"ng", C::LessEqual, nullptr}, {"g", C::Greater, nullptr},
      {"nle", C::Greater, nullptr}, {"ge", C::GreaterEqual, nullptr},
      {"nl", C::GreaterEqual, nullptr}, {"b", C::Below, nullptr}, {"c", C::Below, nullptr},
      {"nae", C::Below, nullptr}, {"be", C::BelowEqual, nullptr}, {"na", C::BelowEqual, nullptr},
      {"a", C::Above, nullptr}, {"nbe", C::Above, nullptr}, {"ae", C::AboveEqual, nullptr},
      {"nb", C::AboveEqual, nullptr}, {"nc", C::AboveEqual, nullptr}, {"s", C::Sign, nullptr},
      {"ns", C::NotSign, nullptr}, {"o", C::Overflow, nullptr}, {"no", C::NotOverflow, nullptr},
      {"p", C::Parity, nullptr}, {"pe", C::Parity, nullptr}, {"np", C::NotParity, nullptr},
      {"po", C::NotParity, nullptr},
      {"jne", C::NotEqual, nullptr}, {"jnae", C::Below, nullptr}, {"jpo", C::NotParity, nullptr},
      {"jpe", C::Parity, nullptr}, {"jg", C::Greater, nullptr},
      {"jcxz", C::Equal, "cxz"}, {"jecxz", C::Equal, "ecxz"}, {"jrcxz", C::Equal, "rcxz"},
      {"j", C::Equal, ""}, {"", C::Equal, ""}, {"jjz", C::Equal, "jz"}, {"JE", C::Equal, "JE"},
      {" e", C::Equal, " e"}, {"nee", C::Equal, "nee"},
  };
  for (const auto& c : cases) {
    records.clear();
    EXPECT_EQ(parse_condition(c.text), c.expected) << "'" << c.text << "'";
    if (c.warned_suffix == nullptr)
      EXPECT_TRUE(records.empty()) << "'" << c.text << "'";
    else
      EXPECT_EQ(records, std::vector<std::string>{fmt::format(
                             "[WARN  vesk::ir] Unknown condition suffix '{}', defaulting to Equal\n",
                             c.warned_suffix)})
          << "'" << c.text << "'";
  }
}

// Reading an unseen register gives 0, and next_version returns the count after raising it, so a
// first definition is 1.
TEST(VersionMap, CountsDefinitionsPerRegister) {
  VersionMap map;
  EXPECT_EQ(current_version(map, Reg::Rcx), 0u);
  EXPECT_EQ(next_version(map, Reg::Rcx), 1u);
  EXPECT_EQ(next_version(map, Reg::Rcx), 2u);
  EXPECT_EQ(current_version(map, Reg::Rcx), 2u);
  EXPECT_EQ(current_version(map, Reg::Rdx), 0u);
  EXPECT_EQ(next_version(map, Reg::Rflags), 1u);
  // Tmp registers are told apart by their number.
  EXPECT_EQ(next_version(map, Reg(Reg::Tmp, 3)), 1u);
  EXPECT_EQ(next_version(map, Reg(Reg::Tmp, 3)), 2u);
  // Still 0 after two definitions of Tmp 3, so the number is part of what the map looks up.
  EXPECT_EQ(current_version(map, Reg(Reg::Tmp, 4)), 0u);
  EXPECT_EQ(next_version(map, Reg(Reg::Tmp, 4)), 1u);
  EXPECT_EQ(current_version(map, Reg(Reg::Tmp, 3)), 2u);
  // Returns to the first register to show that the definitions made since then left its count
  // alone.
  EXPECT_EQ(current_version(map, Reg::Rcx), 2u);
}

}  // namespace
}  // namespace vesk
