/*
 * Pins the C statement written for the operations of the IR, from plain moves to atomics and
 * calls. Tables pair an operation with its expected text, and a shared checker runs both the
 * returning and the appending formatter over them. Calls get a test of their own because their
 * text also depends on the function names and symbols passed in.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "backend/backend.h"

namespace vesk {
namespace {

SsaReg ssa(Reg reg, uint32_t version = 0) { return SsaReg{reg, version}; }
// Builds an address whose base has version 1 and whose index has version 2. Neither number appears
// in an expected string, so a version that leaked into the text would fail the rows that use this
// helper.
MemOperand mem(std::optional<Reg> base, int64_t disp = 0, std::optional<Reg> index = std::nullopt,
               uint8_t scale = 1) {
  MemOperand m;
  m.disp = disp;
  if (base) m.base = ssa(*base, 1);
  if (index) m.index = ssa(*index, 2);
  m.scale = scale;
  return m;
}

struct Row {
  IrOp op;
  std::string expected;
};

// The maps default to empty because only a direct call looks anything up in them. A failure prints
// the index of the variant, which tells which kind of operation the row holds.
void expect_rows(const std::vector<Row>& rows, const FunctionNames& names = {},
                 const SymbolMap& symbols = {}) {
  for (const Row& row : rows) {
    EXPECT_EQ(format_statement(row.op, names, symbols), row.expected) << "variant " << row.op.index();
    // The appending form writes the same text after what is already there.
    std::string out = "        ";
    // Starting from eight spaces shows that the formatter extends the string instead of replacing
    // it. This is also the indentation that statements have inside an emitted block.
    append_statement(out, row.op, names, symbols);
    EXPECT_EQ(out, "        " + row.expected);
  }
}

TEST(FormatStatement, EveryOperation) {
  // The operand has version 2 while most destinations have version 0, yet both print as cpu.rax.
  // All versions of a register share one storage place in the C text, so the order of the
  // statements carries the data flow.
  const Operand rax = ssa(Reg::Rax, 2);
  const Operand rbx = ssa(Reg::Rbx);
  // Cmp packs three results into cpu.rflags: equal in bit 0, unsigned less in bit 1 and signed
  // less in bit 2. Comparing 3 with 5 gives 0 | 2 | 4 = 6, and 5 with 5 gives 1. Test sets bit 0
  // alone. These positions must match the masks in the condition texts. Jcc prints only its taken
  // target: 0x208 is absent from the rows for 0x220, so the other path relies on the block that
  // follows in the text. Lea yields the address itself, where Load reads through it.
  const std::vector<Row> rows = {
      {op::Mov{Imm{1}, ssa(Reg::Rax, 1)}, "cpu.rax = 0x1ULL;"},
      {op::Mov{Imm{-1}, ssa(Reg(Reg::Tmp, 3))}, "tmp = (-0x1LL);"},
      {op::Load{mem(Reg::Rbp, -8), ssa(Reg::Rax)}, "cpu.rax = *(uint64_t*)((uintptr_t)cpu.rbp + (-0x8LL));"},
      {op::Load{Imm{0x10}, ssa(Reg::Rax)}, "cpu.rax = *(uint64_t*)((uintptr_t)(0x10ULL));"},
      {op::Store{mem(Reg::Rsp, 8), ssa(Reg::Rdi)}, "*(uint64_t*)((uintptr_t)cpu.rsp + 0x8) = cpu.rdi;"},
      {op::Store{mem(std::nullopt), Imm{0}}, "*(uint64_t*)(0) = 0x0ULL;"},
      {op::Add{rax, mem(Reg::Rbx), ssa(Reg::Rax)}, "cpu.rax = cpu.rax + *(uint64_t*)((uintptr_t)cpu.rbx);"},
      {op::Sub{rax, Imm{8}, ssa(Reg::Rsp)}, "cpu.rsp = cpu.rax - 0x8ULL;"},
      {op::Mul{rax, rbx, ssa(Reg::Rax)}, "cpu.rax = cpu.rax * cpu.rbx;"},
      {op::And{rax, Imm{-16}, ssa(Reg::Rax)}, "cpu.rax = cpu.rax & (-0x10LL);"},
      {op::Or{rax, rbx, ssa(Reg::Rflags)}, "cpu.rflags = cpu.rax | cpu.rbx;"},
      {op::Xor{rax, rax, ssa(Reg::Rax)}, "cpu.rax = cpu.rax ^ cpu.rax;"},
      {op::Shl{rax, Imm{3}, ssa(Reg::Rax)}, "cpu.rax = cpu.rax << 0x3ULL;"},
      {op::Shr{rax, ssa(Reg::Rcx), ssa(Reg::Rax)}, "cpu.rax = cpu.rax >> cpu.rcx;"},
      {op::Not{rbx, ssa(Reg::Rbx)}, "cpu.rbx = ~cpu.rbx;"},
      {op::Neg{rax, ssa(Reg::Rax)}, "cpu.rax = (uint64_t)(-(int64_t)cpu.rax);"},
      {op::Neg{Imm{-5}, ssa(Reg::Rax)}, "cpu.rax = (uint64_t)(-(int64_t)(-0x5LL));"},
      {op::Lea{mem(Reg::Rbx, 0, Reg::Rcx, 8), ssa(Reg::Rax)},
       "cpu.rax = (uint64_t)((uintptr_t)cpu.rbx + (uintptr_t)cpu.rcx * 8);"},
      {op::Cmp{rax, Imm{5}},
       "cpu.rflags = ((uint64_t)(cpu.rax) == (uint64_t)(0x5ULL)) | (((uint64_t)(cpu.rax) < "
       "(uint64_t)(0x5ULL)) << 1) | (((int64_t)(cpu.rax) < (int64_t)(0x5ULL)) << 2);"},
      {op::Cmp{mem(Reg::Rbp, -8), mem(Reg::Rsi, 0, Reg::Rdi, 2)},
       "cpu.rflags = ((uint64_t)(*(uint64_t*)((uintptr_t)cpu.rbp + (-0x8LL))) == "
       "(uint64_t)(*(uint64_t*)((uintptr_t)cpu.rsi + (uintptr_t)cpu.rdi * 2))) | "
       "(((uint64_t)(*(uint64_t*)((uintptr_t)cpu.rbp + (-0x8LL))) < "
       "(uint64_t)(*(uint64_t*)((uintptr_t)cpu.rsi + (uintptr_t)cpu.rdi * 2))) << 1) | "
       "(((int64_t)(*(uint64_t*)((uintptr_t)cpu.rbp + (-0x8LL))) < "
       "(int64_t)(*(uint64_t*)((uintptr_t)cpu.rsi + (uintptr_t)cpu.rdi * 2))) << 2);"},
      {op::Test{rax, rax}, "cpu.rflags = ((cpu.rax & cpu.rax) == 0) ? 1 : 0;"},
      {op::Jmp{0x210}, "goto BLOCK_0x210;"},
      {op::Jmp{0}, "goto BLOCK_0x0;"},
      {op::Jcc{0x220, 0x208, Condition::Equal}, "if (cpu.rflags & 1) goto BLOCK_0x220;"},
      {op::Jcc{0x220, 0x208, Condition::Sign}, "if (cpu.rflags) goto BLOCK_0x220;"},
      {op::Jcc{0xffffffffffffffff, 0, Condition::Above},
       "if (!(cpu.rflags & 1) && !(cpu.rflags & 2)) goto BLOCK_0xffffffffffffffff;"},
      {op::Cmov{rbx, ssa(Reg::Rax, 1), Condition::Equal}, "cpu.rax = ((cpu.rflags & 1)) ? cpu.rbx : cpu.rax;"},
      {op::SetCc{ssa(Reg::Rax, 1), Condition::NotEqual}, "cpu.rax = ((!(cpu.rflags & 1))) ? 1 : 0;"},
      {op::Ret{}, "return cpu.rax;"},
      {op::Nop{}, "/* nop */"},
      {op::Push{ssa(Reg::Rbp)}, "cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = cpu.rbp;"},
      {op::Push{Imm{-1}}, "cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = (-0x1LL);"},
      {op::Pop{ssa(Reg::Rbp, 1)}, "cpu.rbp = *(uint64_t*)(uintptr_t)(cpu.rsp); cpu.rsp += 8;"},
      {op::Unknown{"cpuid", 0x200}, "/* UNKNOWN: cpuid at 0x200 */"},
      {op::Unknown{"rep stosq", 0x10}, "/* UNKNOWN: rep stosq at 0x10 */"},
      {op::Unknown{"", 0}, "/* UNKNOWN:  at 0x0 */"},
  };
  expect_rows(rows);
}

// The operation's name selects one of five __sync builtins, and another name leaves a comment
// where the callee would stand. The destination is passed as an address and not read, while a
// memory source is read first, as the last row shows. The old value that the builtin returns is
// not stored in a register.
TEST(FormatStatement, AtomicCallees) {
  const Operand rdi = mem(Reg::Rdi);
  const std::vector<Row> rows = {
      {op::AtomicRmw{"add", rdi, Imm{1}}, "__sync_fetch_and_add((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      {op::AtomicRmw{"sub", rdi, Imm{1}}, "__sync_fetch_and_sub((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      {op::AtomicRmw{"and", rdi, Imm{1}}, "__sync_fetch_and_and((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      {op::AtomicRmw{"or", rdi, Imm{1}}, "__sync_fetch_and_or((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      {op::AtomicRmw{"xor", rdi, Imm{1}}, "__sync_fetch_and_xor((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      {op::AtomicRmw{"xadd", rdi, ssa(Reg::Rax)}, "/* unknown lock */((uint64_t*)((uintptr_t)cpu.rdi), cpu.rax);"},
      // The comparison is exact: case and surrounding text matter.
      {op::AtomicRmw{"ADD", rdi, Imm{1}}, "/* unknown lock */((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      {op::AtomicRmw{"add ", rdi, Imm{1}}, "/* unknown lock */((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      {op::AtomicRmw{"", rdi, Imm{1}}, "/* unknown lock */((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);"},
      // A destination that is not memory is used as an address.
      {op::AtomicRmw{"add", ssa(Reg::Rax), ssa(Reg::Rbx)}, "__sync_fetch_and_add((uint64_t*)((uintptr_t)(cpu.rax)), cpu.rbx);"},
      {op::AtomicRmw{"or", Imm{-8}, Imm{2}}, "__sync_fetch_and_or((uint64_t*)((uintptr_t)((-0x8LL))), 0x2ULL);"},
      {op::AtomicRmw{"xor", mem(Reg::Rbx, 0x10, Reg::Rcx, 8), mem(Reg::Rsi)},
       "__sync_fetch_and_xor((uint64_t*)((uintptr_t)cpu.rbx + (uintptr_t)cpu.rcx * 8 + 0x10), "
       "*(uint64_t*)((uintptr_t)cpu.rsi));"},
  };
  expect_rows(rows);
}

TEST(FormatStatement, CallNamingOrder) {
  // A direct target is looked up among the function names first, then among the symbols, and falls
  // back to stub_ with its address. The symbols at 0x200 and 0x300 exist only to lose against a
  // function name, so swapping the two lookups would print other() and ignored().
  const FunctionNames names = {{0x200, "main"}, {0x300, "parse_part_0"}};
  const SymbolMap symbols = {
      {0x200, "other"}, {0x240, "parse.part.0"}, {0x250, "9ball"}, {0x260, ""}, {0x300, "ignored"}};
  // A call first pushes its return address, as the machine instruction does, so that code reading
  // the stack finds it there. The address is plain hex without a suffix, unlike a pushed
  // immediate.
  const std::string push205 = "cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x205; ";
  // Named targets receive the six argument registers from rdi to r9, while direct and indirect
  // ones are called with no arguments. In each form the result goes to cpu.rax.
  const std::vector<Row> rows = {
      // Neither a function start nor a symbol.
      {op::Call{Direct{0x230}, 0x205}, push205 + "cpu.rax = stub_0x230();"},
      {op::Call{Direct{0}, 0}, "cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x0; cpu.rax = stub_0x0();"},
      // A function start wins over the symbol at the same address.
      {op::Call{Direct{0x200}, 0x205}, push205 + "cpu.rax = main();"},
      // function_names is used as stored, not sanitized again.
      {op::Call{Direct{0x300}, 0x205}, push205 + "cpu.rax = parse_part_0();"},
      // Symbols are sanitized.
      {op::Call{Direct{0x240}, 0x205}, push205 + "cpu.rax = parse_part_0();"},
      {op::Call{Direct{0x250}, 0x205}, push205 + "cpu.rax = _9ball();"},
      {op::Call{Direct{0x260}, 0x205}, push205 + "cpu.rax = _anon();"},
      // Lookups are exact: an address inside a function gets no name of it.
      {op::Call{Direct{0x201}, 0x205}, push205 + "cpu.rax = stub_0x201();"},
      {op::Call{Named{"syscall"}, 0x205},
       push205 + "cpu.rax = syscall(cpu.rdi, cpu.rsi, cpu.rdx, cpu.rcx, cpu.r8, cpu.r9);"},
      {op::Call{Named{"foo.bar"}, 0x205},
       push205 + "cpu.rax = foo_bar(cpu.rdi, cpu.rsi, cpu.rdx, cpu.rcx, cpu.r8, cpu.r9);"},
      {op::Call{Indirect{ssa(Reg::Rax)}, 0},
       "cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x0; cpu.rax = ((uint64_t(*)(void))(cpu.rax))();"},
      {op::Call{Indirect{mem(Reg::Rbx, 0x18)}, 0xffffffffffffffff},
       "cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0xffffffffffffffff; "
       "cpu.rax = ((uint64_t(*)(void))(*(uint64_t*)((uintptr_t)cpu.rbx + 0x18)))();"},
  };
  expect_rows(rows, names, symbols);
}

}  // namespace
}  // namespace vesk
