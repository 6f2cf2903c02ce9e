// Lifting the texts capstone really prints: prefixes inside the mnemonic,
// segment overrides, rip-relative and negative displacements, immediates that
// capstone writes in hexadecimal or as negative numbers, vector and x87
// operands. Each row is decoded from its bytes, so a change in how the lifter
// reads these forms shows here even where the hand-written tables agree.
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/ir.h"
#include "ir_text.h"
#include "base/log.h"

namespace vesk {
namespace {

using namespace vesk::test;

// Call targets and return addresses in the table are worked out from this base. The bytes e8 fb 0f
// 00 00 are 5 long, so the return address is 0x1005 and the target is 0x1005 + 0xffb = 0x2000.
// Changing it means recomputing those rows and the addresses in the warnings.
constexpr uint64_t kAddress = 0x1000;

// The one instruction that `bytes` decode to at kAddress.
Instruction decode_one(const std::vector<uint8_t>& bytes) {
  // The checks here are EXPECT because gtest's fatal ASSERT macros only work in functions
  // returning void.
  csh handle;
  EXPECT_EQ(cs_open(CS_ARCH_X86, CS_MODE_64, &handle), CS_ERR_OK);
  cs_insn* decoded = nullptr;
  // The count argument 0 asks for as many instructions as the bytes hold, so a row that decodes to
  // two instructions gives 2 and fails the check below, rather than losing the second one
  // unnoticed.
  const size_t count = cs_disasm(handle, bytes.data(), bytes.size(), kAddress, 0, &decoded);
  Instruction insn;
  EXPECT_EQ(count, 1u);
  // With any other count the Instruction keeps its initial state, and the caller's text comparison
  // then rejects the row.
  if (count == 1) {
    insn.mnemonic = decoded[0].mnemonic;
    insn.op_str = decoded[0].op_str;
    insn.address = decoded[0].address;
    // An x86 instruction is at most 15 bytes long, so the narrowing loses nothing.
    insn.size = static_cast<uint8_t>(decoded[0].size);
  }
  cs_free(decoded, count);
  cs_close(&handle);
  return insn;
}

struct TextCase {
  std::vector<uint8_t> bytes;
  std::string text;                // what capstone prints, as a check on the row itself
  // In emission order, since one instruction may lift to several operations: leave gives a Mov and
  // then a Pop.
  std::vector<IrOp> expected;
  // Full log records including the trailing newline. An empty list means that the row must lift
  // without a warning.
  std::vector<std::string> warnings;
};

// gtest runs TearDown even after an ASSERT has left the test body early, so the log never keeps a
// pointer to records once the fixture is destroyed.
class CapstoneText : public ::testing::Test {
 protected:
  void SetUp() override { log::set_capture(&records); }
  void TearDown() override { log::set_capture(nullptr); }
  std::vector<std::string> records;
};

// The address is written out as 0x1000, so this text has to change together with kAddress.
std::string unknown_line(std::string_view mnemonic) {
  return fmt::format("[WARN  vesk::ir] Unknown instruction '{}' at 0x1000, emitting Unknown opcode\n",
                     mnemonic);
}

TEST_F(CapstoneText, RealOperandTextsLift) {
  // Version 0 is a register's value on entry and version 1 the value after its first write, so
  // imul rax, rax, 0xa reads rax0 and defines rax1.
  const SsaReg rax0 = V(Reg::Rax, 0), rax1 = V(Reg::Rax, 1), rbp0 = V(Reg::Rbp, 0);
  // Rip-relative operands keep only the displacement: lea r8, [rip - 7] expects M(-7), not the
  // resolved address 0x1000. Segment overrides leave no trace in the operand either. An indirect
  // jmp is expected as a Call with return address 0, while a real call carries the address after
  // it, such as 0x1003 for the 3-byte call r8.
  const TextCase cases[] = {
      {{0xf0, 0x48, 0x0f, 0xb1, 0x11}, "lock cmpxchg qword ptr [rcx], rdx",
       {op::AtomicRmw{"cmpxchg", M(0, V(Reg::Rcx, 0)), R(Reg::Rdx, 0)}}, {}},
      {{0xf0, 0xff, 0x00}, "lock inc dword ptr [rax]", {op::Unknown{"inc", kAddress}}, {}},
      {{0xf3, 0x48, 0xab}, "rep stosq qword ptr [rdi], rax",
       {op::Unknown{"rep stosq", kAddress}}, {unknown_line("rep stosq")}},
      // Only "lock " leaves the mnemonic; other prefixes make it unknown.
      {{0xf2, 0xff, 0x25, 0, 0, 0, 0}, "bnd jmp qword ptr [rip]",
       {op::Unknown{"bnd jmp", kAddress}}, {unknown_line("bnd jmp")}},
      {{0xf2, 0xc3}, "bnd ret ", {op::Unknown{"bnd ret", kAddress}}, {unknown_line("bnd ret")}},
      {{0x3e, 0xff, 0xe0}, "jmp rax", {op::Call{Indirect{R(Reg::Rax, 0)}, 0}}, {}},
      {{0x3e, 0xff, 0x15, 0, 0, 0, 0}, "call qword ptr ds:[rip]", {op::Call{Indirect{M(0)}, 0x1007}}, {}},
      {{0xff, 0x24, 0xc5, 0x10, 0, 0, 0}, "jmp qword ptr [rax*8 + 0x10]",
       {op::Call{Indirect{M(0x10, std::nullopt, rax0, 8)}, 0}}, {}},
      {{0x41, 0xff, 0xd0}, "call r8", {op::Call{Indirect{R(Reg::R8, 0)}, 0x1003}}, {}},
      {{0xe8, 0xfb, 0x0f, 0, 0}, "call 0x2000", {op::Call{Direct{0x2000}, 0x1005}}, {}},
      {{0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}, "nop word ptr cs:[rax + rax]",
       {op::Nop{}}, {}},
      {{0xf3, 0x0f, 0x1e, 0xfa}, "endbr64 ", {op::Nop{}}, {}},
      {{0x64, 0x48, 0x8b, 0x04, 0x25, 0x28, 0, 0, 0}, "mov rax, qword ptr fs:[0x28]",
       {op::Load{M(0x28), rax1}}, {}},
      {{0x4c, 0x8d, 0x05, 0xf9, 0xff, 0xff, 0xff}, "lea r8, [rip - 7]",
       {op::Lea{M(-7), V(Reg::R8, 1)}}, {}},
      {{0x48, 0x8b, 0x84, 0x24, 0xf0, 0xfe, 0xff, 0xff}, "mov rax, qword ptr [rsp - 0x110]",
       {op::Load{M(-0x110, V(Reg::Rsp, 0)), rax1}}, {}},
      {{0x8b, 0x44, 0x85, 0xf0}, "mov eax, dword ptr [rbp + rax*4 - 0x10]",
       {op::Load{M(-0x10, rbp0, rax0, 4), rax1}}, {}},
      {{0x48, 0xc7, 0xc0, 0xff, 0xff, 0xff, 0xff}, "mov rax, -1", {op::Mov{I(-1), rax1}}, {}},
      {{0xb8, 0xff, 0xff, 0xff, 0xff}, "mov eax, 0xffffffff", {op::Mov{I(0xffffffff), rax1}}, {}},
      {{0x48, 0x81, 0xe4, 0xf0, 0xff, 0xff, 0xff}, "and rsp, 0xfffffffffffffff0",
       {op::And{R(Reg::Rsp, 0), I(-16), V(Reg::Rsp, 1)}}, {}},
      {{0x48, 0xb8, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}, "movabs rax, 0x123456789abcdef",
       {op::Mov{I(0x123456789abcdef), rax1}}, {}},
      {{0x48, 0x6b, 0xc0, 0x0a}, "imul rax, rax, 0xa", {op::Mul{R(Reg::Rax, 0), I(10), rax1}}, {}},
      {{0x48, 0xc1, 0xf8, 0x3f}, "sar rax, 0x3f", {op::Shr{R(Reg::Rax, 0), I(63), rax1}}, {}},
      {{0x0f, 0x94, 0xc0}, "sete al", {op::SetCc{rax1, Condition::Equal}}, {}},
      {{0xe3, 0xfe}, "jrcxz 0x1000", {op::Jcc{0x1000, 0x1002, Condition::Equal}},
       {"[WARN  vesk::ir] Unknown condition suffix 'rcxz', defaulting to Equal\n"}},
      {{0x0f, 0x05}, "syscall ", {op::Call{Named{"syscall"}, 0x1002}}, {}},
      {{0xc9}, "leave ", {op::Mov{R(Reg::Rbp, 0), V(Reg::Rsp, 1)}, op::Pop{V(Reg::Rbp, 1)}}, {}},
      // Vector and x87 registers are no IR registers.
      {{0x66, 0x49, 0x0f, 0x6e, 0xc0}, "movq xmm0, r8", {op::Mov{R(Reg::R8, 0), rax1}}, {}},
      {{0x66, 0x48, 0x0f, 0x7e, 0xc0}, "movq rax, xmm0", {op::Mov{I(0), rax1}},
       {"[WARN  vesk::ir] Cannot parse operand 'xmm0', treating as Imm(0)\n"}},
      {{0x0f, 0x29, 0x44, 0x24, 0x10}, "movaps xmmword ptr [rsp + 0x10], xmm0",
       {op::Unknown{"movaps", kAddress}}, {unknown_line("movaps")}},
      {{0xc5, 0xfd, 0x6f, 0x00}, "vmovdqa ymm0, ymmword ptr [rax]",
       {op::Unknown{"vmovdqa", kAddress}}, {unknown_line("vmovdqa")}},
      {{0xd9, 0xc9}, "fxch st(1)", {op::Unknown{"fxch", kAddress}}, {unknown_line("fxch")}},
  };
  for (const TextCase& c : cases) {
    // All rows share the fixture's records, so the warnings of the previous row have to go first.
    records.clear();
    const Instruction insn = decode_one(c.bytes);
    // Mnemonic and operands are joined by one space, which is why rows without operands end in a
    // blank, as in "leave ". A mismatch ends the test, since the expected operations would belong
    // to another instruction.
    ASSERT_EQ(insn.mnemonic.str() + " " + insn.op_str.str(), c.text);
    // A fresh graph with a single block for each row makes register versions start from 0 again.
    // The block's end is the address just past the instruction.
    Cfg cfg;
    cfg.name = "f";
    cfg.start = kAddress;
    BasicBlock block;
    block.start = kAddress;
    block.end = kAddress + insn.size;
    block.instructions = {insn};
    cfg.blocks.push_back(std::move(block));
    const IrFunction f = lift_function(cfg);
    // Fatal, because blocks[0] is read right after it.
    ASSERT_EQ(f.blocks.size(), 1u) << c.text;
    std::vector<IrOp> got;
    std::string shown;
    // Each operation must carry the address of its source instruction, also when there are
    // several, and the descriptions gathered in shown appear if the comparison below fails.
    for (const IrInstruction& i : f.blocks[0].instructions) {
      got.push_back(i.op);
      shown += "\n  " + describe(i.op);
      EXPECT_EQ(i.address, kAddress) << c.text;
    }
    EXPECT_EQ(got, c.expected) << c.text << shown;
    std::vector<std::string> warnings;
    // Drops records that begin with the INFO tag and compares the rest, so an unexpected error
    // record fails the row as well.
    for (const std::string& r : records)
      if (r.rfind("[INFO ", 0) != 0) warnings.push_back(r);
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

}  // namespace
}  // namespace vesk
