/*
 * Checks the assembly of a whole C program from hand-built functions and symbol maps. The text
 * consists of a fixed header, extern lines closed by an empty line if there are any, forward
 * declarations and then the bodies; the tests compare one of these parts or the whole. Some also
 * compile the text, and one links and runs it to compare register values. A helper returns the
 * text together with the log records of the same call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>

#include "backend/backend.h"
#include "support/c_compiler.h"
#include "base/log.h"
#include "support/expected_c.h"

namespace vesk {
namespace {

const std::string& kHeader = testing::kExpectedHeader;

SsaReg ssa(Reg reg) { return SsaReg{reg, 1}; }

// Every instruction gets the block's start as its address, since the tests here check no
// instruction addresses. The index defaults to 0, so later blocks of a function pass their
// position themselves.
IrBlock block(uint64_t start, std::vector<IrOp> ops, size_t index = 0) {
  IrBlock b;
  b.index = index;
  b.start = start;
  for (IrOp& op : ops) b.instructions.push_back(IrInstruction{std::move(op), start});
  return b;
}

// Derives block_starts from the blocks in their given order, so the two lists stay parallel even
// where a test passes the blocks out of address order.
IrFunction function(std::string name, uint64_t start, std::vector<IrBlock> blocks) {
  IrFunction f;
  f.name = std::move(name);
  f.start = start;
  f.blocks = std::move(blocks);
  for (const IrBlock& b : f.blocks) f.block_starts.push_back(b.start);
  return f;
}

// All calls built here share the return address 0x1000, which therefore appears in the expected
// push text of the long-body test.
IrOp call(CallTarget target) { return op::Call{std::move(target), 0x1000}; }

// Runs emit_c_program and returns its text and its log records.
struct Emitted {
  std::string text;
  std::vector<std::string> records;
};
Emitted emit(const std::vector<IrFunction>& functions, const SymbolMap& symbols = {}) {
  Emitted result;
  // The logger writes into a vector inside the local result, so the capture has to be switched off
  // before the function returns. Otherwise a later record could be written through a pointer to an
  // object that is gone.
  log::set_capture(&result.records);
  result.text = emit_c_program(functions, symbols);
  log::set_capture(nullptr);
  return result;
}

// The extern lines (and their empty line) between the header and the forward declarations.
std::string extern_part(const std::string& text) {
  const size_t end = text.find("/* Forward declarations */\n");
  // The marker differs from an empty string on purpose: a row that expects no externs cannot pass
  // by accident when the header or the heading is missing.
  if (!text.starts_with(kHeader) || end == std::string::npos) return "<malformed>";
  return text.substr(kHeader.size(), end - kHeader.size());
}

TEST(EmitCProgram, EmptyListIsHeaderAndHeading) {
  // The other sizes build on this one: the heading with its two line ends adds 28 bytes, and 478 +
  // 28 = 506. The check stops the test early if the shared header has changed.
  ASSERT_EQ(kHeader.size(), 478u);
  const Emitted e = emit({});
  EXPECT_EQ(e.text, kHeader + "/* Forward declarations */\n\n");
  EXPECT_EQ(e.text.size(), 506u);
  EXPECT_EQ(e.records,
            std::vector<std::string>{"[INFO  vesk::backend] Generated 506 bytes of C source\n"});
  // Even the shortest program comes back in a string with at least 64 KiB reserved, so small
  // outputs grow without reallocation.
  EXPECT_GE(e.text.capacity(), 65536u);
  const auto compiled = testing::compile_c_text(e.text, "empty");
  EXPECT_EQ(compiled.status, 0) << compiled.err;
}

TEST(EmitCProgram, WorkedExample) {
  const Emitted e = emit({function("func_0x200", 0x200, {block(0x200, {op::Nop{}, op::Ret{}})})});
  EXPECT_EQ(e.text, kHeader +
                        "/* Forward declarations */\n"
                        "uint64_t func_0x200(void);\n"
                        "\n"
                        "uint64_t func_0x200(void) {\n"
                        "    uint64_t tmp = 0; (void)tmp;\n"
                        "BLOCK_0x200:\n"
                        "    {\n"
                        "        /* nop */\n"
                        "        return cpu.rax;\n"
                        "    }\n"
                        "    return cpu.rax;\n"
                        "}\n"
                        "\n");
  // The header's 478 bytes plus 206 for the heading, the declaration and the body. The logged
  // count must be the same number.
  EXPECT_EQ(e.text.size(), 684u);
  EXPECT_EQ(e.records,
            std::vector<std::string>{"[INFO  vesk::backend] Generated 684 bytes of C source\n"});
}

TEST(EmitCProgram, ExternOrdering) {
  // Named targets come first, with those that have a known prototype ahead of the rest, which puts
  // syscall before foo_bar. Stubs follow by address: 0x230 is puts, 0x240 is foo_bar again and
  // 0x250 has no symbol. 0x260 is puts a second time and adds no line. The call to 0x100 needs no
  // extern because that function is lifted, and the indirect call has no name to declare.
  const SymbolMap symbols = {{0x230, "puts"}, {0x240, "foo.bar"}, {0x260, "puts"}};
  // Calls spread over two functions and out of order; repeats collapse.
  const std::vector<IrFunction> functions = {
      function("f", 0x100,
               {block(0x100, {call(Direct{0x260}), call(Named{"syscall"}), call(Direct{0x250})}),
                block(0x110, {call(Named{"foo.bar"}), call(Direct{0x230})}, 1)}),
      function("g", 0x200,
               {block(0x200, {call(Direct{0x240}), call(Named{"syscall"}), call(Direct{0x230}),
                              call(Direct{0x100}), call(Indirect{ssa(Reg::Rax)})})}),
  };
  const Emitted e = emit(functions, symbols);
  EXPECT_EQ(extern_part(e.text),
            "extern long syscall(long number, ...);\n"
            "extern uint64_t foo_bar(void);\n"
            "extern int puts(const char *s);\n"
            "extern uint64_t foo_bar(void);\n"
            "extern uint64_t stub_0x250(void);\n"
            "\n");
}

TEST(EmitCProgram, ExternCases) {
  struct Row {
    std::string what;
    std::vector<IrOp> calls;
    SymbolMap symbols;
    std::string expected;
  };
  // The rows separate the rules for duplicates. A stub is skipped if its line was already written
  // for a known prototype or for an earlier stub, but not if a plain named target wrote it, which
  // is why foo appears twice. Repeating an identical declaration is valid C. Sorting uses the raw
  // bytes before sanitizing: the name starting with byte 0xc3 comes after b, although its
  // sanitized form _ would sort before a.
  const std::vector<Row> rows = {
      {"call to a lifted function", {call(Direct{0x100})}, {}, ""},
      {"only indirect calls", {call(Indirect{ssa(Reg::Rbx)})}, {}, ""},
      {"stub without symbol", {call(Direct{0x230})}, {}, "extern uint64_t stub_0x230(void);\n\n"},
      {"stub named by a table row", {call(Direct{0x230})}, {{0x230, "puts"}},
       "extern int puts(const char *s);\n\n"},
      {"stub with another symbol", {call(Direct{0x230})}, {{0x230, "_init@plt"}},
       "extern uint64_t _init_plt(void);\n\n"},
      {"named table hit and stub symbol alike", {call(Direct{0x230}), call(Named{"malloc"})},
       {{0x230, "malloc"}}, "extern void *malloc(size_t size);\n\n"},
      {"named plain target and stub symbol alike", {call(Direct{0x230}), call(Named{"foo"})},
       {{0x230, "foo"}}, "extern uint64_t foo(void);\nextern uint64_t foo(void);\n\n"},
      {"two stubs with one symbol name", {call(Direct{0x240}), call(Direct{0x230})},
       {{0x230, "x.y"}, {0x240, "x.y"}}, "extern uint64_t x_y(void);\n\n"},
      {"byte-wise order of named targets",
       {call(Named{"b"}), call(Named{"ab"}), call(Named{"a"}), call(Named{"B"}), call(Named{"\xc3\xa9"})},
       {},
       "extern uint64_t B(void);\nextern uint64_t a(void);\nextern uint64_t ab(void);\n"
       "extern uint64_t b(void);\nextern uint64_t _(void);\n\n"},
      {"table hits are case-sensitive", {call(Named{"Puts"}), call(Named{"puts"})}, {},
       "extern int puts(const char *s);\nextern uint64_t Puts(void);\n\n"},
      {"a lifted function's name does not suppress an extern", {call(Named{"f"})}, {},
       "extern uint64_t f(void);\n\n"},
  };
  for (const Row& row : rows) {
    // The function under test is itself called f and starts at 0x100, which two of the rows rely
    // on.
    const Emitted e = emit({function("f", 0x100, {block(0x100, row.calls)})}, row.symbols);
    EXPECT_EQ(extern_part(e.text), row.expected) << row.what;
  }
}

TEST(EmitCProgram, EveryPrototypeIsValidBesideTheHeader) {
  // Adding or removing a prototype means changing this count and the line count below together.
  ASSERT_EQ(LIBC_PROTOTYPES.size(), 34u);
  std::vector<IrOp> calls;
  for (const LibcPrototype& row : LIBC_PROTOTYPES) {
    calls.push_back(call(Named{std::string(row.name)}));
    // A table name is already an identifier, so the hit names it as the call does.
    EXPECT_EQ(sanitize_identifier(row.name), row.name);
  }
  const Emitted e = emit({function("f", 0x100, {block(0x100, calls)})});
  const std::string externs = extern_part(e.text);
  // One line for each of the 34 prototypes plus the empty line that closes the extern part.
  EXPECT_EQ(std::count(externs.begin(), externs.end(), '\n'), 35);
  for (const std::string_view line :
       {"extern int printf(const char *fmt, ...);\n",
        "extern int fprintf(void *stream, const char *fmt, ...);\n",
        "extern void *mmap(void *addr, unsigned long len, int prot, int flags, int fd, long off);\n",
        "extern long syscall(long number, ...);\n",
        "extern char *strncat(char *dst, const char *src, size_t n);\n"})
    EXPECT_NE(externs.find(line), std::string::npos) << line;
  // Named calls pass six arguments, which fixed prototypes reject: check the declarations alone.
  const auto compiled = testing::compile_c_text(kHeader + externs, "prototypes");
  EXPECT_EQ(compiled.status, 0) << compiled.err;
}

TEST(EmitCProgram, NamesAreSanitizedButNotMadeUnique) {
  // Two different names collapse to a_b, and the emitter keeps both definitions under that one
  // name. The call from main to 0x200 therefore also reads a_b(), with nothing to tell which of
  // the two is meant.
  const Emitted e = emit({function("a.b", 0x100, {block(0x100, {op::Ret{}})}),
                          function("a$b", 0x200, {block(0x200, {call(Direct{0x100})})}),
                          function("main", 0x300, {block(0x300, {call(Direct{0x200})})})});
  const std::string& t = e.text;
  EXPECT_NE(t.find("/* Forward declarations */\n"
                   "uint64_t a_b(void);\nuint64_t a_b(void);\nuint64_t main(void);\n\n"),
            std::string::npos);
  EXPECT_NE(t.find("uint64_t a_b(void) {\n    uint64_t tmp = 0; (void)tmp;\nBLOCK_0x100:\n"),
            std::string::npos);
  EXPECT_NE(t.find("uint64_t a_b(void) {\n    uint64_t tmp = 0; (void)tmp;\nBLOCK_0x200:\n"),
            std::string::npos);
  EXPECT_NE(t.find("uint64_t main(void) {\n"), std::string::npos);
  EXPECT_NE(t.find("cpu.rax = a_b();"), std::string::npos);
  // A lifted function named main gets no special start-up code, so code that wants the state set
  // up has to call init_state itself.
  EXPECT_EQ(t.find("init_state()"), std::string::npos);
  EXPECT_TRUE(t.ends_with("    return cpu.rax;\n}\n\n"));
  // Two definitions of one name: the compiler must say so.
  const auto compiled = testing::compile_c_text(t, "clash");
  EXPECT_NE(compiled.status, 0);
  // Checking the message as well as the status makes sure that the compiler failed over the name
  // clash and not over something else in the text.
  EXPECT_NE(compiled.err.find("redefinition of 'a_b'"), std::string::npos) << compiled.err;
}

TEST(EmitCProgram, FunctionWithoutBlocksAndBlockWithoutInstructions) {
  // A block without instructions still gets its label and braces. The braces matter because C
  // before C23 requires a statement after a label, and the empty pair supplies one. The closing
  // return keeps a function without blocks well-formed too.
  IrBlock empty_block;
  empty_block.start = 0x300;
  const Emitted e = emit({function("", 0x200, {}), function("9e", 0x300, {empty_block})});
  EXPECT_EQ(e.text, kHeader +
                        "/* Forward declarations */\n"
                        "uint64_t _anon(void);\n"
                        "uint64_t _9e(void);\n"
                        "\n"
                        "uint64_t _anon(void) {\n"
                        "    uint64_t tmp = 0; (void)tmp;\n"
                        "    return cpu.rax;\n"
                        "}\n"
                        "\n"
                        "uint64_t _9e(void) {\n"
                        "    uint64_t tmp = 0; (void)tmp;\n"
                        "BLOCK_0x300:\n"
                        "    {\n"
                        "    }\n"
                        "    return cpu.rax;\n"
                        "}\n"
                        "\n");
  const auto compiled = testing::compile_c_text(e.text, "empty_bodies");
  EXPECT_EQ(compiled.status, 0) << compiled.err;
}

TEST(EmitCProgram, BlocksFollowStartOrderStably) {
  // Positions 0..3 with starts out of order and one start shared: the shared
  // start keeps position order, everything else follows the start.
  const Emitted e = emit({function(
      "f", 0x200,
      {block(0x220, {op::Unknown{"first", 0}}, 0), block(0x200, {op::Unknown{"second", 0}}, 1),
       block(0x220, {op::Unknown{"third", 0}}, 2),
       block(0xffffffff00000000, {op::Unknown{"fourth", 0}}, 3)})});
  const std::string& t = e.text;
  // The search text spans the label and the first statement, because the label alone could not
  // tell the two blocks at 0x220 apart. The last start shows that the comparison is unsigned over
  // all 64 bits: read as signed, or cut to its low 32 bits, 0xffffffff00000000 would come before
  // 0x200.
  const size_t second = t.find("BLOCK_0x200:\n    {\n        /* UNKNOWN: second");
  const size_t first = t.find("BLOCK_0x220:\n    {\n        /* UNKNOWN: first");
  const size_t third = t.find("BLOCK_0x220:\n    {\n        /* UNKNOWN: third");
  const size_t fourth = t.find("BLOCK_0xffffffff00000000:\n    {\n        /* UNKNOWN: fourth");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(third, std::string::npos);
  ASSERT_NE(fourth, std::string::npos);
  EXPECT_LT(second, first);
  EXPECT_LT(first, third);
  EXPECT_LT(third, fourth);
}

TEST(EmitCProgram, EveryStatementFormCompiles) {
  const Operand rax = ssa(Reg::Rax);
  const Operand rbx = ssa(Reg::Rbx);
  MemOperand frame;
  frame.base = ssa(Reg::Rbp);
  frame.disp = -8;
  // Combines base, index, scale and the smallest displacement, so the compiler meets the literal
  // -0x8000000000000000LL inside an address.
  MemOperand table;
  table.base = ssa(Reg::Rbx);
  table.index = ssa(Reg::Rcx);
  table.scale = 8;
  table.disp = std::numeric_limits<int64_t>::min();
  // Together with the calls in the last block this covers the three ways to name a direct target:
  // 0x100 is a lifted function, 0x9000 has only a symbol and 0x5000 has neither.
  const SymbolMap symbols = {{0x9000, "_init"}, {0x100, "callee"}};
  // The jumps go to 0x240 and 0x200, which must exist as blocks here, since a goto without its
  // label does not compile. syscall can take the six arguments of a named call because its
  // prototype is variadic.
  const std::vector<IrFunction> functions = {
      function("callee", 0x100, {block(0x100, {op::Ret{}})}),
      function(
          "every.form", 0x200,
          {block(0x200,
                 {op::Mov{Imm{std::numeric_limits<int64_t>::min()}, ssa(Reg::Rax)},
                  op::Mov{Imm{-1}, ssa(Reg(Reg::Tmp, 1))}, op::Load{frame, ssa(Reg::Rax)},
                  op::Store{table, rbx}, op::Add{rax, frame, ssa(Reg::Rax)},
                  op::Sub{rax, Imm{1}, ssa(Reg::Rsp)}, op::Mul{rax, rbx, ssa(Reg::Rdx)},
                  op::And{rax, rbx, ssa(Reg::Rax)}, op::Or{rax, rbx, ssa(Reg::Rax)},
                  op::Xor{rax, rax, ssa(Reg::Rflags)}, op::Shl{rax, Imm{3}, ssa(Reg::Rax)},
                  op::Shr{rax, ssa(Reg::Rcx), ssa(Reg::Rax)}, op::Not{rax, ssa(Reg::Rax)},
                  op::Neg{Imm{std::numeric_limits<int64_t>::min()}, ssa(Reg::Rax)},
                  op::Lea{table, ssa(Reg::Rsi)}, op::Cmp{frame, Imm{-5}}, op::Test{rax, rax},
                  op::Jcc{0x240, 0x210, Condition::LessEqual}}),
           block(0x210,
                 {op::Cmov{rbx, ssa(Reg::Rax), Condition::Above},
                  op::SetCc{ssa(Reg::Rcx), Condition::NotParity}, op::Nop{},
                  op::Push{ssa(Reg::Rbp)}, op::Pop{ssa(Reg::Rbp)},
                  op::AtomicRmw{"add", frame, Imm{1}}, op::AtomicRmw{"xadd", rax, rbx},
                  op::Unknown{"cpuid", 0x230}, op::Jmp{0x200}}, 1),
           block(0x240,
                 {call(Direct{0x100}), call(Direct{0x9000}), call(Direct{0x5000}),
                  call(Indirect{rax}), call(Indirect{frame}), call(Named{"syscall"}),
                  op::Ret{}}, 2)}),
  };
  const Emitted e = emit(functions, symbols);
  // The text has no main, and _init and stub_0x5000 are declared but not defined. Stopping after
  // the object file avoids the link step, where these would fail.
  const auto compiled = testing::compile_c_text(e.text, "every_form", "-c -o /dev/null");
  EXPECT_EQ(compiled.status, 0) << compiled.err << e.text;
  // The xadd row leaves a comment in place of a callee. What remains is a parenthesized comma
  // expression, which is still valid C.
  EXPECT_EQ(e.text.find("unknown lock") != std::string::npos, true);
}

// The generated code re-enacts its operations: run it and look at the registers.
TEST(EmitCProgram, GeneratedCodeRuns) {
  const auto reg = [](Reg r) { return Operand{ssa(r)}; };
  // Addresses the slot just under the stack top. The call in the last block pushes its return
  // address into the same slot, so the values 99 and 100 have to be loaded before that.
  MemOperand below_top;
  below_top.base = ssa(Reg::Rsp);
  below_top.disp = -8;
  // Comparing -1 with 1 sets only bit 2, so rflags is 4: Less gives 1, Below 0, Above 1 and
  // GreaterEqual 0. The four SetCc read the same flags because they do not change them. The push
  // and pop carry 0x1234 to r8 and leave rsp where it was. Shifting all ones right by 60 leaves
  // 15. The test against 0 sets bit 0, so the jump goes to 0x120, r11 stays 0 and the call returns
  // 7.
  const std::vector<IrFunction> functions = {
      function("probe", 0x100,
               {block(0x100,
                      {op::Mov{Imm{-1}, ssa(Reg::Rbx)},
                       // -1 against 1: signed less, unsigned above.
                       op::Cmp{reg(Reg::Rbx), Imm{1}},
                       op::SetCc{ssa(Reg::Rcx), Condition::Less},
                       op::SetCc{ssa(Reg::Rdx), Condition::Below},
                       op::SetCc{ssa(Reg::Rsi), Condition::Above},
                       op::SetCc{ssa(Reg::Rdi), Condition::GreaterEqual},
                       op::Push{Imm{0x1234}}, op::Pop{ssa(Reg::R8)},
                       op::Store{below_top, Imm{99}}, op::Load{below_top, ssa(Reg::R9)},
                       op::AtomicRmw{"add", below_top, Imm{1}}, op::Load{below_top, ssa(Reg::R10)},
                       op::Shr{reg(Reg::Rbx), Imm{60}, ssa(Reg::R12)},
                       op::Test{reg(Reg::Rbx), Imm{0}},
                       op::Jcc{0x120, 0x110, Condition::Equal}}),
                block(0x110, {op::Mov{Imm{111}, ssa(Reg::R11)}, op::Ret{}}, 1),
                block(0x120, {op::Call{Direct{0x200}, 0x130}, op::Ret{}}, 2)}),
      function("seven", 0x200, {block(0x200, {op::Mov{Imm{7}, ssa(Reg::Rax)}, op::Ret{}})}),
  };
  // Appended to the emitted text so that it can use cpu and init_state from the header directly.
  // The stack pointer is saved after init_state and before probe, so the difference printed is the
  // work of probe alone. The casts match the printf formats, since uint64_t may be unsigned long.
  const std::string driver =
      "int printf(const char *fmt, ...);\n"
      "int main(void) {\n"
      "    init_state();\n"
      "    uint64_t before = cpu.rsp;\n"
      "    uint64_t r = probe();\n"
      "    printf(\"%llu %llu %llu %llu %llu %llx %llu %llu %llu %llu %llu %llx\\n\",\n"
      "           (unsigned long long)r, (unsigned long long)cpu.rcx, (unsigned long long)cpu.rdx,\n"
      "           (unsigned long long)cpu.rsi, (unsigned long long)cpu.rdi,\n"
      "           (unsigned long long)cpu.r8, (unsigned long long)cpu.r9,\n"
      "           (unsigned long long)cpu.r10, (unsigned long long)cpu.r11,\n"
      "           (unsigned long long)cpu.r12, (unsigned long long)(before - cpu.rsp),\n"
      "           (unsigned long long)*(uint64_t*)(uintptr_t)cpu.rsp);\n"
      "    return 0;\n"
      "}\n";
  const Emitted e = emit(functions);
  // The process id keeps test processes that run at the same time from overwriting each other's
  // executable.
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-run-c-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto exe = dir / "probe";
  const auto compiled =
      testing::compile_c_text(e.text + driver, "probe", "-o " + testing::shell_quote(exe.string()));
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  const auto ran = testing::run_command(testing::shell_quote(exe.string()));
  std::filesystem::remove_all(dir);
  EXPECT_EQ(ran.status, 0);
  // The call left its return address on the stack: rsp ends 8 lower.
  EXPECT_EQ(ran.out, "7 1 0 1 0 1234 99 100 0 15 8 130\n");
}

// Bodies far longer than any buffer the text passes through, with names and
// texts longer than such a buffer: every statement reads as it does alone.
TEST(EmitCProgram, LongTextsAndLongBodiesKeepEveryByte) {
  // 70002 bytes that become 70003: the leading digit gains an underscore and the ill-formed last
  // byte turns into one.
  const std::string long_name = "9" + std::string(70000, 'n') + "\xff";  // digit first, ill-formed end
  const std::string sanitized = "_9" + std::string(70000, 'n') + "_";
  // The displacement is written as a subtraction because 0x8000000000000000 does not fit int64_t.
  // With the scale 255 it makes a long address, and Cmp prints each of its operands three times.
  const MemOperand mem{-0x7fffffffffffffff - 1, ssa(Reg::Rflags), ssa(Reg::R15), 255};
  std::vector<IrOp> ops;
  for (int i = 0; i < 600; ++i) {
    ops.push_back(op::Cmp{mem, mem});
    // Seven of the 600 texts are 40000 bytes long, at i = 0, 97 and so on up to 582. The others
    // run from 0 to 39 bytes, so short and very long pieces meet in one body.
    ops.push_back(op::Unknown{std::string(static_cast<size_t>(i % 97 == 0 ? 40000 : i % 40), 'u'),
                              static_cast<uint64_t>(i)});
    ops.push_back(call(Named{i % 150 == 0 ? long_name : "puts"}));
    // The symbol at 0x5000 is the long name, so these calls alone add about 42 million bytes (600
    // times 70003).
    ops.push_back(call(Direct{0x5000}));
    ops.push_back(op::Store{mem, Imm{-1}});
  }
  const SymbolMap symbols = {{0x5000, long_name}};
  const Emitted run = emit({function(long_name, 0x4000, {block(0x4000, ops)})}, symbols);

  // The expected body is spelled out by hand instead of through format_statement, so a mistake
  // made by both the formatter and the emitter would still show.
  std::string body = "uint64_t " + sanitized + "(void) {\n    uint64_t tmp = 0; (void)tmp;\n" +
                     "BLOCK_0x4000:\n    {\n";
  const std::string addr =
      "(uintptr_t)cpu.rflags + (uintptr_t)cpu.r15 * 255 + (-0x8000000000000000LL)";
  const std::string m = "*(uint64_t*)(" + addr + ")";
  const std::string push = "cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x1000; ";
  for (int i = 0; i < 600; ++i) {
    body += "        cpu.rflags = ((uint64_t)(" + m + ") == (uint64_t)(" + m +
            ")) | (((uint64_t)(" + m + ") < (uint64_t)(" + m + ")) << 1) | (((int64_t)(" + m +
            ") < (int64_t)(" + m + ")) << 2);\n";
    body += "        /* UNKNOWN: " +
            std::string(static_cast<size_t>(i % 97 == 0 ? 40000 : i % 40), 'u') +
            fmt::format(" at 0x{:x} */\n", i);
    body += "        " + push + "cpu.rax = " + (i % 150 == 0 ? sanitized : "puts") +
            "(cpu.rdi, cpu.rsi, cpu.rdx, cpu.rcx, cpu.r8, cpu.r9);\n";
    body += "        " + push + "cpu.rax = " + sanitized + "();\n";
    body += "        *(uint64_t*)(" + addr + ") = (-0x1LL);\n";
  }
  body += "    }\n    return cpu.rax;\n}\n\n";
  ASSERT_GE(run.text.size(), body.size());
  // Only the tail is compared, because the header, externs and forward declarations come before
  // the body.
  EXPECT_TRUE(run.text.ends_with(body));
  EXPECT_NE(run.text.find("extern uint64_t " + sanitized + "(void);\n"), std::string::npos);
}

// Statements of many lengths, the staging buffer many times over, so that
// its flushes fall at every offset of a statement: the body reads as its
// statements do, each formatted on its own.
TEST(EmitCProgram, BodiesManyBuffersLongReadAsTheirStatementsAlone) {
  const MemOperand mem{-0x7fffffffffffffff - 1, ssa(Reg::Rflags), ssa(Reg::R15), 255};
  // A fixed seed gives the same operations in every run, so a failure can be repeated.
  std::mt19937 random(9);
  std::vector<IrOp> ops;
  for (int i = 0; i < 5000; ++i) {
    switch (random() % 5) {
      case 0: ops.push_back(op::Cmp{mem, Imm{i}}); break;
      // The elements of a braced list are evaluated from left to right, which fixes the order of
      // the two draws. With parentheses the compiler could swap them and change the sequence.
      case 1: ops.push_back(op::Unknown{std::string(random() % 300, 'u'), random()}); break;
      case 2: ops.push_back(op::Mov{Imm{static_cast<int64_t>(random())}, ssa(Reg::Rax)}); break;
      // Adding 1 keeps the name at 1 to 100 characters, so it is never empty.
      case 3: ops.push_back(call(Named{std::string(random() % 100 + 1, 'n')})); break;
      default: ops.push_back(op::Nop{}); break;
    }
  }
  const Emitted run = emit({function("f", 0x4000, {block(0x4000, ops)})});
  std::string body = "uint64_t f(void) {\n    uint64_t tmp = 0; (void)tmp;\nBLOCK_0x4000:\n    {\n";
  // Empty maps are enough here because the body has named calls but no direct ones, and only
  // direct calls consult the maps.
  for (const IrOp& op : ops) body += "        " + format_statement(op, {}, {}) + "\n";
  body += "    }\n    return cpu.rax;\n}\n\n";
  // Guards the test itself: a body of 655360 bytes or less would not cross the buffer's end often
  // enough to mean much.
  ASSERT_GT(body.size(), 20 * 32 * 1024u);
  EXPECT_TRUE(run.text.ends_with(body));
}

}  // namespace
}  // namespace vesk
