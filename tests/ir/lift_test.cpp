// Lifting: operand splitting, the rule table, register versions and the
// function walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/ir.h"
#include "ir_text.h"
#include "base/log.h"

namespace vesk {
namespace {

using namespace vesk::test;
using C = Condition;

// Checks how instruction text becomes IR. Helpers build instructions and a control flow graph by
// hand, lift_function turns the graph into an IrFunction, and the tests compare its operations
// with expected ones, printing them through describe on a mismatch. The large table lifts single
// instructions, so its sources have version 0 and its destinations version 1; later tests chain
// instructions to check version counting, block boundaries and addresses. LiftLog captures log
// records, which makes warnings part of the expected result. The operand splitter is tested on its
// own, partly against a plain reference version.
Instruction insn(std::string mnemonic, std::string op_str, uint64_t address = 0x10,
                 uint8_t size = 2) {
  Instruction i;
  i.mnemonic = std::move(mnemonic);
  i.op_str = std::move(op_str);
  i.address = address;
  i.size = size;
  return i;
}

// One block per list; blocks start at their first instruction.
Cfg cfg_of(std::vector<std::vector<Instruction>> blocks, size_t entry = 0) {
  Cfg cfg;
  cfg.name = "f";
  // Both emptiness checks come before the access, so an empty list gives start 0.
  cfg.start = blocks.empty() || blocks[0].empty() ? 0 : blocks[0][0].address;
  // The entry is a position in the block list, not an address, and is stored unchecked.
  cfg.entry = entry;
  for (auto& instructions : blocks) {
    BasicBlock block;
    // Taken before the push below, so the index equals the block's final position.
    block.index = cfg.blocks.size();
    // A block needs at least one instruction, because front() and back() are undefined on an empty
    // vector. Both must be read before the list is moved away below.
    block.start = instructions.front().address;
    // The end is exclusive: instructions at 0x10 and 0x12 of size 2 give 0x14.
    block.end = instructions.back().address + instructions.back().size;
    block.instructions = std::move(instructions);
    // Leaders and blocks grow together, so leaders[i] is the start of blocks[i].
    cfg.leaders.push_back(block.start);
    cfg.blocks.push_back(std::move(block));
  }
  return cfg;
}

// Drops the addresses, so that a comparison looks at the operations and their order alone. Tests
// that care about addresses read the block directly.
std::vector<IrOp> ops_of(const IrBlock& block) {
  std::vector<IrOp> ops;
  for (const IrInstruction& i : block.instructions) ops.push_back(i.op);
  return ops;
}

// The newline in front of each operation puts the list below the text gtest has already printed.
std::string describe_all(const std::vector<IrOp>& ops) {
  std::string text;
  for (const IrOp& op : ops) text += "\n  " + describe(op);
  return text;
}

class LiftLog : public ::testing::Test {
 protected:
  void SetUp() override { log::set_capture(&records); }
  // The log holds a pointer to a member of this fixture, so it must be reset before the fixture is
  // destroyed, or later records would go through a dangling pointer.
  void TearDown() override { log::set_capture(nullptr); }
  // Records other than the per-function info line.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    // Searching backwards from position 0 can match only at the start, so rfind acts as a prefix
    // test and a record that has "[INFO " further in is kept.
    for (const std::string& r : records)
      if (r.rfind("[INFO ", 0) != 0) out.push_back(r);
    return out;
  }
  // Records are stored whole, with level, module and trailing newline, and they pile up until a
  // test clears them.
  std::vector<std::string> records;
};

// The cut written plainly, byte by byte, for texts long enough that the
// lifter scans them a word at a time.
std::vector<std::string> plain_split(const std::string& text) {
  std::vector<std::string> out;
  std::string piece;
  // Number of brackets open at this point; a comma cuts only while it is 0.
  int depth = 0;
  // Trims blanks and drops a piece that has nothing else, so "rax, , rbx" gives two pieces. It
  // knows only the plain space, which is enough for the generated texts, while split_operands also
  // trims Unicode white space.
  const auto flush = [&] {
    const size_t a = piece.find_first_not_of(' ');
    // The length counts both ends: in " ab " the first letter is at 1 and the last at 2, which
    // gives 2 - 1 + 1 = 2.
    if (a != std::string::npos) out.push_back(piece.substr(a, piece.find_last_not_of(' ') - a + 1));
    piece.clear();
  };
  for (const char c : text) {
    if (c == ',' && depth == 0) {
      flush();
      continue;
    }
    if (c == '[') ++depth;
    // A stray "]" leaves the depth at 0. Without the guard "a], b" would reach -1 and its comma
    // would no longer cut.
    if (c == ']' && depth > 0) --depth;
    piece.push_back(c);
  }
  // No comma follows the last piece, so it has to be flushed here.
  flush();
  return out;
}

// Runs 20 * 7 * 4 = 560 texts through split_operands and the plain version. A scan by words can go
// wrong when a delimiter falls on a word's edge, so the delimiters are shifted step by step
// through the text.
TEST(SplitOperands, LongTextsAtEveryDelimiterPosition) {
  const std::string fillers[] = {"a", "qword ptr ", " ", "0x1234567"};
  // The last two close a bracket before a comma at the top level.
  const std::string delimiters[] = {",", "[", "]", ", ", "[x, y]", "[a],", "[x, y], "};
  for (size_t before = 0; before < 20; ++before) {
    for (const std::string& delimiter : delimiters) {
      for (const std::string& filler : fillers) {
        // The first delimiter starts at index before + 1, so it takes the positions 1 to 20.
        std::string text = "x" + std::string(before, 'r') + delimiter;
        // The run of 0 to 8 letters shifts the later delimiters as well. With before = 1, "," and
        // "a" the text is "xr,a,ba,ba,bz", which splits into xr, a, ba, ba and bz.
        for (size_t k = 0; k < 3; ++k) text += filler + delimiter + std::string(before % 9, 'b');
        text += "z";
        std::vector<std::string> got;
        // The pieces are views into text, so they are copied into strings to be comparable with
        // the reference result.
        for (const std::string_view piece : split_operands(text)) got.emplace_back(piece);
        EXPECT_EQ(got, plain_split(text)) << "'" << text << "'";
      }
    }
  }
}

// Fixed examples of the rules: blank pieces vanish, commas inside brackets do not cut, and a
// bracket left open keeps the rest together, so "[a, b" stays one piece.
TEST(SplitOperands, CutsAtTopLevelCommas) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> expected;
  } cases[] = {
      {" qword ptr [rax + rbx*8] , 5 ", {"qword ptr [rax + rbx*8]", "5"}},
      {"rax, , rbx", {"rax", "rbx"}},
      {"a], b", {"a]", "b"}},  // the depth never drops below 0
      {"[rax, rbx], rcx", {"[rax, rbx]", "rcx"}},
      {"[[a], b], c", {"[[a], b]", "c"}},
      {"[a, b", {"[a, b"}},
      {"rax, rbx, 8", {"rax", "rbx", "8"}},
      {",rax,", {"rax"}},
      {"", {}},
      {" \xC2\xA0 ", {}},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> got = split_operands(c.text);
    EXPECT_EQ(got, c.expected) << "'" << c.text << "'";
    for (const std::string_view piece : got)  // views into the argument
      EXPECT_TRUE(piece.data() >= c.text.data() && piece.data() + piece.size() <= c.text.data() + c.text.size());
  }
}

// A size word is skipped before the register is read. Memory, numbers and empty text fall back to
// Rax, which is why the table below expects "add qword ptr [rbx], 1" to define rax version 1.
TEST(DestinationRegister, RegisterOrRax) {
  EXPECT_EQ(destination_register(" ecx "), Reg(Reg::Rcx));
  EXPECT_EQ(destination_register("qword ptr r9"), Reg(Reg::R9));
  EXPECT_EQ(destination_register("qword ptr [rbx]"), Reg(Reg::Rax));
  EXPECT_EQ(destination_register("0x10"), Reg(Reg::Rax));
  EXPECT_EQ(destination_register(""), Reg(Reg::Rax));
}

// Each row is lifted as the only instruction of a fresh block, at address
// 0x10 with size 2 unless the row says otherwise.
struct LiftCase {
  // May be in upper case; the result carries the lower-case name, as in the "PXOR" row.
  const char* mnemonic;
  const char* op_str;
  IrOp expected;
  const char* warning = nullptr;  // the one record expected, or none
  // Address plus size gives the fallthrough and return addresses: 0x10 + 2 = 0x12 by default, 0x15
  // for the calls of size 5.
  uint64_t address = 0x10;
  uint8_t size = 2;
};

// A row must lift to exactly one IR instruction, so "leave", which gives two, has its own test. An
// Unknown result does not imply a warning: "xchg" and "lock cpuid" give Unknown silently, while
// plain "cpuid" logs a record.
TEST_F(LiftLog, EachRuleAndFallBack) {
  // Version 0 stands for the value a register has on entry to the block, before anything there
  // defines it.
  const SsaReg rax0 = V(Reg::Rax, 0), rbx0 = V(Reg::Rbx, 0), rdi0 = V(Reg::Rdi, 0);
  const SsaReg rax1 = V(Reg::Rax, 1);
  // Some rows need working out. The call at 0xfffffffffffffffe with size 5 wraps past 2^64 and
  // returns to 3. A three-operand imul takes its sources from the second and third operands and
  // uses the first only as destination, while the two-operand form reads the first as well. An
  // indirect jmp becomes a Call with return address 0.
  const LiftCase cases[] = {
      {"nop", "", op::Nop{}},
      {"endbr64", "", op::Nop{}},
      {"pause", "", op::Nop{}},
      {"ret", "", op::Ret{}},
      {"ret", "8", op::Ret{}},
      {"retf", "", op::Ret{}},
      // Moves: the brackets choose, the width words do not.
      {"mov", "qword ptr [rbp - 8], rax", op::Store{M(-8, V(Reg::Rbp, 0)), R(Reg::Rax, 0)}},
      {"mov", "rax, qword ptr [rbp - 8]", op::Load{M(-8, V(Reg::Rbp, 0)), rax1}},
      {"mov", "rax, rbx", op::Mov{R(Reg::Rbx, 0), rax1}},
      {"movabs", "rax, 0x123", op::Mov{I(0x123), rax1}},
      {"movzx", "eax, byte ptr [rdi]", op::Load{M(0, rdi0), rax1}},
      {"movsxd", "rcx, dword ptr [rax + 4]", op::Load{M(4, rax0), V(Reg::Rcx, 1)}},
      {"mov", "dword ptr [rax], 0x1", op::Store{M(0, rax0), I(1)}},
      {"movq", "xmm0, rax", op::Mov{R(Reg::Rax, 0), rax1}},
      {"mov", "qword ptr [rax], qword ptr [rbx]", op::Mov{M(0, rbx0), rax1}},
      {"MOV", "RBX, RAX", op::Mov{R(Reg::Rax, 0), V(Reg::Rbx, 1)}},
      {"mov", "rax", op::Unknown{"mov", 0x10}},
      {"lea", "rax, [rip + 0x10]", op::Lea{M(0x10), rax1}},
      {"lea", "rsi, [rsi + rdi*2 + 4]", op::Lea{M(4, V(Reg::Rsi, 0), rdi0, 2), V(Reg::Rsi, 1)}},
      {"lea", "rax", op::Unknown{"lea", 0x10}},
      // Binary operations.
      {"add", "rax, rax", op::Add{R(Reg::Rax, 0), R(Reg::Rax, 0), rax1}},
      {"add", "qword ptr [rbx], 1", op::Add{M(0, rbx0), I(1), rax1}},
      {"sub", "rsp, 0x10", op::Sub{R(Reg::Rsp, 0), I(16), V(Reg::Rsp, 1)}},
      {"and", "eax, 0xff", op::And{R(Reg::Rax, 0), I(255), rax1}},
      {"or", "ecx, edx", op::Or{R(Reg::Rcx, 0), R(Reg::Rdx, 0), V(Reg::Rcx, 1)}},
      {"xor", "eax, eax", op::Xor{R(Reg::Rax, 0), R(Reg::Rax, 0), rax1}},
      {"shl", "rax, 3", op::Shl{R(Reg::Rax, 0), I(3), rax1}},
      {"sal", "eax, 2", op::Shl{R(Reg::Rax, 0), I(2), rax1}},
      {"shr", "rdx, cl", op::Shr{R(Reg::Rdx, 0), R(Reg::Rcx, 0), V(Reg::Rdx, 1)}},
      {"sar", "rdx, 0x3f", op::Shr{R(Reg::Rdx, 0), I(63), V(Reg::Rdx, 1)}},
      {"imul", "rax, rbx, 8", op::Mul{R(Reg::Rbx, 0), I(8), rax1}},
      {"imul", "rax, rbx", op::Mul{R(Reg::Rax, 0), R(Reg::Rbx, 0), rax1}},
      {"imul", "rcx", op::Unknown{"imul", 0x10}},
      {"mul", "rcx", op::Mul{R(Reg::Rax, 0), R(Reg::Rcx, 0), rax1}},
      {"mul", "qword ptr [rbx]", op::Mul{R(Reg::Rax, 0), M(0, rbx0), rax1}},
      {"mul", "rcx, rdx", op::Mul{R(Reg::Rcx, 0), R(Reg::Rdx, 0), V(Reg::Rcx, 1)}},
      {"mul", "", op::Unknown{"imul", 0x10}},  // handed on under the name "imul"
      {"add", "rax", op::Unknown{"add", 0x10}},
      {"not", "rax", op::Not{R(Reg::Rax, 0), rax1}},
      {"neg", "ecx", op::Neg{R(Reg::Rcx, 0), V(Reg::Rcx, 1)}},
      {"not", "qword ptr [rax]", op::Unknown{"not", 0x10}},
      {"neg", "", op::Unknown{"neg", 0x10}},
      // Compares and the stack.
      {"cmp", "rax, 5", op::Cmp{R(Reg::Rax, 0), I(5)}},
      {"test", "byte ptr [rdi], 1", op::Test{M(0, rdi0), I(1)}},
      {"cmp", "rax", op::Unknown{"cmp", 0x10}},
      {"push", "rbp", op::Push{R(Reg::Rbp, 0)}},
      {"push", "0x10", op::Push{I(16)}},
      {"push", "", op::Unknown{"push", 0x10}},
      {"pop", "rbp", op::Pop{V(Reg::Rbp, 1)}},
      {"pop", "qword ptr [rax]", op::Pop{rax1}},
      // Jumps.
      {"je", "0x40", op::Jcc{0x40, 0x12, C::Equal}},
      {"je", "", op::Jcc{0, 0x12, C::Equal}},
      {"jne", "rax", op::Jcc{0, 0x12, C::NotEqual}},
      {"jbe", "0x1000", op::Jcc{0x1000, 0x1006, C::BelowEqual}, nullptr, 0x1000, 6},
      {"jrcxz", "0x40", op::Jcc{0x40, 0x12, C::Equal},
       "[WARN  vesk::ir] Unknown condition suffix 'rcxz', defaulting to Equal\n"},
      {"jmp", "0x40", op::Jmp{0x40}},
      {"jmp", "rax", op::Call{Indirect{R(Reg::Rax, 0)}, 0}},
      {"jmp", "qword ptr [rip + 0x10]", op::Call{Indirect{M(0x10)}, 0}},
      {"jmp", "qword ptr [rax*8 + 0x4000]", op::Call{Indirect{M(0x4000, std::nullopt, rax0, 8)}, 0}},
      {"jmp", "somewhere", op::Jmp{0}},
      {"jmp", "", op::Unknown{"jmp", 0x10}},
      // Calls and their return addresses.
      {"call", "0x40", op::Call{Direct{0x40}, 0x15}, nullptr, 0x10, 5},
      {"call", "rax", op::Call{Indirect{R(Reg::Rax, 0)}, 0x15}, nullptr, 0x10, 5},
      {"call", "qword ptr [rax + 8]", op::Call{Indirect{M(8, rax0)}, 0x15}, nullptr, 0x10, 5},
      {"call", "printf@plt", op::Call{Named{"printf@plt"}, 0x15}, nullptr, 0x10, 5},
      {"call", "0x40", op::Call{Direct{0x40}, 3}, nullptr, 0xfffffffffffffffe, 5},
      {"call", "", op::Unknown{"call", 0x10}},
      {"syscall", "", op::Call{Named{"syscall"}, 0x12}},
      // Conditional moves and sets.
      {"cmove", "rax, rbx", op::Cmov{R(Reg::Rbx, 0), rax1, C::Equal}},
      {"cmovne", "eax, dword ptr [rbp - 4]", op::Cmov{M(-4, V(Reg::Rbp, 0)), rax1, C::NotEqual}},
      {"cmovae", "r8, r9", op::Cmov{R(Reg::R9, 0), V(Reg::R8, 1), C::AboveEqual}},
      {"cmov", "rax, rbx", op::Cmov{R(Reg::Rbx, 0), rax1, C::Equal},
       "[WARN  vesk::ir] Unknown condition suffix '', defaulting to Equal\n"},
      {"cmove", "rax", op::Unknown{"cmove", 0x10}},
      {"sete", "al", op::SetCc{rax1, C::Equal}},
      {"setnbe", "cl", op::SetCc{V(Reg::Rcx, 1), C::Above}},
      {"set", "al", op::SetCc{rax1, C::Equal},
       "[WARN  vesk::ir] Unknown condition suffix '', defaulting to Equal\n"},
      {"setl", "", op::Unknown{"setl", 0x10}},
      // The second table.
      {"inc", "rax", op::Add{R(Reg::Rax, 0), I(1), rax1}},
      {"dec", "ecx", op::Sub{R(Reg::Rcx, 0), I(1), V(Reg::Rcx, 1)}},
      {"dec", "dword ptr [rbx]", op::Sub{R(Reg::Rax, 0), I(1), rax1}},
      {"inc", "", op::Unknown{"inc", 0x10}},
      {"xchg", "rax, rbx", op::Unknown{"xchg", 0x10}},
      {"cdqe", "", op::Unknown{"cdqe", 0x10}},
      {"cqo", "", op::Unknown{"cqo", 0x10}},
      {"int3", "", op::Ret{}},
      {"int", "0x80", op::Ret{}},
      {"ud2", "", op::Ret{}},
      {"hlt", "", op::Ret{}},
      // Not modelled.
      {"cpuid", "", op::Unknown{"cpuid", 0x10},
       "[WARN  vesk::ir] Unknown instruction 'cpuid' at 0x10, emitting Unknown opcode\n"},
      {"rep stosq", "qword ptr [rdi], rax", op::Unknown{"rep stosq", 0xabc},
       "[WARN  vesk::ir] Unknown instruction 'rep stosq' at 0xabc, emitting Unknown opcode\n", 0xabc},
      {"PXOR", "xmm0, xmm0", op::Unknown{"pxor", 0x10},
       "[WARN  vesk::ir] Unknown instruction 'pxor' at 0x10, emitting Unknown opcode\n"},
      {"lock", "", op::Unknown{"lock", 0x10},
       "[WARN  vesk::ir] Unknown instruction 'lock' at 0x10, emitting Unknown opcode\n"},
      // Locked instructions.
      {"lock add", "qword ptr [rbx], rax", op::AtomicRmw{"add", M(0, rbx0), R(Reg::Rax, 0)}},
      {"lock cmpxchg", "qword ptr [rdi], rcx", op::AtomicRmw{"cmpxchg", M(0, rdi0), R(Reg::Rcx, 0)}},
      {"LOCK lock xadd", "dword ptr [rax], ecx", op::AtomicRmw{"xadd", M(0, rax0), R(Reg::Rcx, 0)}},
      {"lock mov", "rax, rbx", op::AtomicRmw{"mov", R(Reg::Rax, 0), R(Reg::Rbx, 0)}},
      {"lock inc", "dword ptr [rax]", op::Unknown{"inc", 0x10}},
      {"lock cpuid", "", op::Unknown{"cpuid", 0x10}},
  };
  for (const LiftCase& c : cases) {
    // Without this, a warning from an earlier row would be counted against this one.
    records.clear();
    const IrFunction f = lift_function(cfg_of({{insn(c.mnemonic, c.op_str, c.address, c.size)}}));
    const std::string row = std::string("'") + c.mnemonic + " " + c.op_str + "'";
    // The two ASSERT checks stop the test before the indexing below could run past an empty
    // vector.
    ASSERT_EQ(f.blocks.size(), 1u) << row;
    ASSERT_EQ(f.blocks[0].instructions.size(), 1u) << row;
    const IrInstruction& got = f.blocks[0].instructions[0];
    // Compared by hand, so that a failure shows both sides as describe text.
    EXPECT_TRUE(got.op == c.expected)
        << row << "\n  got      " << describe(got.op) << "\n  expected " << describe(c.expected);
    EXPECT_EQ(got.address, c.address) << row;
    // The message is evaluated only when the check fails, and then there is at least one warning
    // for front() to return.
    if (c.warning == nullptr)
      EXPECT_TRUE(warnings().empty()) << row << ": " << warnings().front();
    else
      EXPECT_EQ(warnings(), std::vector<std::string>{c.warning}) << row;
  }
}

// Names of different width count as one register: eax is defined twice, so the later read of rax
// sees version 2. The add reads rbx at 1 and defines it at 2, and the final load picks up both
// newest versions.
TEST(Versions, CountDefinitionsWithinOneBlock) {
  const IrFunction f = lift_function(cfg_of({
      {insn("mov", "eax, 1", 0x10), insn("mov", "ebx, eax", 0x12), insn("mov", "eax, 2", 0x14),
       insn("add", "rbx, rax", 0x16), insn("mov", "rcx, qword ptr [rax + rbx*4]", 0x18)},
      {insn("mov", "eax, 1", 0x20), insn("push", "rbx", 0x22)},
  }));
  // Stops here if a block is missing, because blocks[1] is indexed further down.
  ASSERT_EQ(f.blocks.size(), 2u);
  const std::vector<IrOp> first = {
      op::Mov{I(1), V(Reg::Rax, 1)},
      op::Mov{R(Reg::Rax, 1), V(Reg::Rbx, 1)},  // the read between the two definitions
      op::Mov{I(2), V(Reg::Rax, 2)},
      op::Add{R(Reg::Rbx, 1), R(Reg::Rax, 2), V(Reg::Rbx, 2)},
      op::Load{M(0, V(Reg::Rax, 2), V(Reg::Rbx, 2), 4), V(Reg::Rcx, 1)},
  };
  EXPECT_EQ(ops_of(f.blocks[0]), first) << describe_all(ops_of(f.blocks[0]));
  // The next block starts again: its first definition is 1, its reads of
  // registers the earlier block defined are 0.
  const std::vector<IrOp> second = {op::Mov{I(1), V(Reg::Rax, 1)}, op::Push{R(Reg::Rbx, 0)}};
  EXPECT_EQ(ops_of(f.blocks[1]), second) << describe_all(ops_of(f.blocks[1]));
}

// These instructions write the register they read, apart from pop, which only writes it. If the
// destination were numbered first, the opening load would use rax version 1 as its base instead of
// 0. The last row, "mul rax", reads version 6 twice, once as the implied operand and once as the
// written one.
TEST(Versions, SourcesAreReadBeforeTheDestinationIsDefined) {
  const IrFunction f = lift_function(cfg_of({{
      insn("mov", "rax, qword ptr [rax + 8]", 0x10),
      insn("imul", "rax, rax, 3", 0x14),
      insn("inc", "rax", 0x18),
      insn("cmovl", "rax, rax", 0x1a),
      insn("lea", "rax, [rax + rax*2]", 0x1e),
      insn("pop", "rax", 0x22),
      insn("mul", "rax", 0x23),
  }}));
  const std::vector<IrOp> expected = {
      op::Load{M(8, V(Reg::Rax, 0)), V(Reg::Rax, 1)},
      op::Mul{R(Reg::Rax, 1), I(3), V(Reg::Rax, 2)},
      op::Add{R(Reg::Rax, 2), I(1), V(Reg::Rax, 3)},
      op::Cmov{R(Reg::Rax, 3), V(Reg::Rax, 4), C::Less},
      op::Lea{M(0, V(Reg::Rax, 4), V(Reg::Rax, 4), 2), V(Reg::Rax, 5)},
      op::Pop{V(Reg::Rax, 6)},
      op::Mul{R(Reg::Rax, 6), R(Reg::Rax, 6), V(Reg::Rax, 7)},
  };
  EXPECT_EQ(ops_of(f.blocks[0]), expected) << describe_all(ops_of(f.blocks[0]));
}

// The stack pointer is restored from rbp first and rbp is popped after that, since the pop must
// read from the restored stack. Rsp already has version 1 from the sub, so the restore defines
// version 2, and the five source instructions give six in the IR.
TEST(Lift, LeaveBecomesTwoInstructionsAtItsAddress) {
  const IrFunction f = lift_function(cfg_of({{
      insn("push", "rbp", 0x1000, 1), insn("mov", "rbp, rsp", 0x1001, 3),
      insn("sub", "rsp, 0x10", 0x1004, 4), insn("leave", "", 0x1008, 1), insn("ret", "", 0x1009, 1),
  }}));
  const std::vector<IrOp> expected = {
      op::Push{R(Reg::Rbp, 0)},
      op::Mov{R(Reg::Rsp, 0), V(Reg::Rbp, 1)},
      op::Sub{R(Reg::Rsp, 0), I(16), V(Reg::Rsp, 1)},
      op::Mov{R(Reg::Rbp, 1), V(Reg::Rsp, 2)},
      op::Pop{V(Reg::Rbp, 2)},
      op::Ret{},
  };
  const IrBlock& block = f.blocks.at(0);
  EXPECT_EQ(ops_of(block), expected) << describe_all(ops_of(block));
  // Checked before the indices 3 to 5 are used.
  ASSERT_EQ(block.instructions.size(), 6u);
  // Both halves of "leave" keep its address, so an address does not identify a single IR
  // instruction within a block.
  EXPECT_EQ(block.instructions[3].address, 0x1008u);
  EXPECT_EQ(block.instructions[4].address, 0x1008u);
  EXPECT_EQ(block.instructions[5].address, 0x1009u);
}

// The total in the log line counts IR instructions, not source ones: two in each block, as "leave"
// alone counts for two in the middle block, makes 6 from 5 source instructions.
TEST_F(LiftLog, FunctionKeepsBlockKeysStartsEntryAndLogsItsLine) {
  // The entry is block 2 while the function starts at block 0, so a lifter that mixed up the two,
  // or assumed entry 0, would fail here.
  const Cfg cfg = cfg_of({{insn("push", "rbp", 0x1000), insn("je", "0x1010", 0x1002)},
                          {insn("leave", "", 0x1004)},
                          {insn("cpuid", "", 0x1010), insn("ret", "", 0x1012)}},
                         /*entry=*/2);
  const IrFunction f = lift_function(cfg);
  EXPECT_EQ(f.name, "f");
  EXPECT_EQ(f.start, 0x1000u);
  EXPECT_EQ(f.entry, 2u);
  ASSERT_EQ(f.blocks.size(), 3u);
  // The list runs parallel to the blocks, in the order of the graph, and the loop below relies on
  // that pairing.
  EXPECT_EQ(f.block_starts, (std::vector<uint64_t>{0x1000, 0x1004, 0x1010}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.blocks[i].index, i);
    EXPECT_EQ(f.blocks[i].start, f.block_starts[i]);
  }
  // The comparison covers order and number too: the warning comes up during the walk, and the
  // summary follows once the totals are known.
  EXPECT_EQ(records, (std::vector<std::string>{
                         "[WARN  vesk::ir] Unknown instruction 'cpuid' at 0x1010, emitting Unknown opcode\n",
                         "[INFO  vesk::ir] Lifted function 'f' at 0x1000: 3 blocks, 6 total IR instructions\n",
                     }));
}

// With no blocks there is nothing for the entry to index, so lifting must cope without reading a
// block.
TEST(Lift, EmptyGraphGivesAnEmptyFunction) {
  Cfg cfg;
  cfg.name = "empty";
  cfg.start = 0x40;
  const IrFunction f = lift_function(cfg);
  EXPECT_EQ(f.name, "empty");
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_TRUE(f.block_starts.empty());
}

// Version counts must not survive from one call to the next. If they did, the first mov of the
// second run would no longer define rax at version 1.
TEST(Lift, SameGraphTwiceGivesEqualIr) {
  const Cfg cfg = cfg_of({{insn("mov", "eax, 1", 0x10), insn("add", "rax, rbx", 0x12)},
                          {insn("mov", "rcx, qword ptr [rax + 8]", 0x20), insn("ret", "", 0x24)}});
  const IrFunction a = lift_function(cfg);
  const IrFunction b = lift_function(cfg);
  // The loop indexes both functions by the size of the first, so the sizes must agree before it
  // runs.
  ASSERT_EQ(a.blocks.size(), b.blocks.size());
  for (size_t i = 0; i < a.blocks.size(); ++i) {
    EXPECT_EQ(ops_of(a.blocks[i]), ops_of(b.blocks[i]));
    EXPECT_EQ(a.blocks[i].start, b.blocks[i].start);
  }
}

}  // namespace
}  // namespace vesk
