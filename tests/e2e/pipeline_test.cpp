// Runs the built vesk on small executables assembled at test time and checks
// the C it writes: exact text for one tiny ELF, and for the others that a C
// compiler accepts it and that the logged sizes match the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/c_compiler.h"
#include "support/expected_c.h"
#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::RunResult;
using testing::shell_quote;

// All tests write into this one directory, so each uses file names of its own: tiny, program,
// small_pe and ls.
const fs::path kDir = fs::path(VESK_FIXTURE_DIR) / "e2e";

// Creates the directory when needed and writes in binary mode, so the text reaches the assembler
// or compiler byte for byte.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs a fixture-building command; the test fails when it does.
::testing::AssertionResult build(const std::string& command) {
  // The failure text carries the command and its error output, so an ASSERT_TRUE around build()
  // shows why an assembler or linker refused its input.
  const RunResult result = run_command(command);
  if (result.status == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << command << "\n" << result.err;
}

// Keeps the exit status and log next to the output, because the size checks compare numbers in the
// log with the text.
struct VeskRun {
  RunResult result;
  std::string text;  // the written C file
};

// Does not judge the exit status; each test asserts it before it looks at the text.
VeskRun run_vesk(const fs::path& input, const std::string& name) {
  const fs::path output = kDir / (name + ".c");
  // A file left by an earlier run must not pass for the output of this one.
  fs::remove(output);
  VeskRun run;
  // The qualifier is needed: a plain run_vesk would find this function and not the helper in
  // testing.
  run.result = testing::run_vesk("", input, output);
  run.text = read_file(output);
  return run;
}

// The number that follows `prefix` in `log`, or "" when the line is missing.
std::string number_after(const std::string& log, const std::string& prefix) {
  // Takes the first match. With the prefix "Generated " and the line "Generated 1875 bytes" the
  // result is "1875"; a prefix followed by no digit gives "" just like a missing line.
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  const size_t to = log.find_first_not_of("0123456789", from);
  return log.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The back end's and the driver's byte counts both equal the file's size.
void expect_sizes_match(const VeskRun& run) {
  // The size of the file as read back is the reference for both log lines.
  const std::string size = std::to_string(run.text.size());
  const std::string& log = run.result.err;
  // The leading newline ties the match to the start of a line. This check shows the wrong number
  // when the sizes differ, and the next one also fixes the words around it.
  EXPECT_EQ(number_after(log, "\n[INFO  vesk::backend] Generated "), size) << log;
  EXPECT_NE(log.find("[INFO  vesk::backend] Generated " + size + " bytes of C source\n"),
            std::string::npos);
  EXPECT_EQ(number_after(log, "\n[INFO  vesk] Wrote "), size) << log;
  // Stops before the output path, which differs from test to test.
  EXPECT_NE(log.find("[INFO  vesk] Wrote " + size + " bytes of C source to "), std::string::npos);
}

// Compiles without linking, so the functions that the C merely declares extern need no definition.
// The object goes to /dev/null, as only the compiler's verdict counts.
void expect_compiles(const std::string& name) {
  const RunResult compiled = testing::compile_c_file(kDir / (name + ".c"), "-c -o /dev/null");
  EXPECT_EQ(compiled.status, 0) << compiled.err;
}

// The labels expected below follow from the instruction lengths. Push, mov and call take 1, 3 and
// 5 bytes, so the call returns to 0x401009; cmp and je take 4 and 2, so the fall-through is at
// 0x40100f; the 7-byte mov puts label 1 at 0x401016. An instruction of another length shifts all
// addresses after it.
const char* const kTinyElf = R"(
    .intel_syntax noprefix
    .text
    .globl _start
    .type _start, @function
_start:
    push rbp
    mov rbp, rsp
    call helper
    cmp rax, 5
    je 1f
    mov rax, 1
1:
    pop rbp
    ret
    .type helper, @function
helper:
    lock add qword ptr [rdi], 1
    cpuid
    call 0x500000
    syscall
    xor eax, eax
    ret
)";

// Written by hand, not taken from a run: _start at
// 0x401000 (8 instructions, 4 blocks), helper at 0x401018 (6 instructions,
// split after its call).
const std::string kTinyElfC = testing::kExpectedHeader +
    "extern long syscall(long number, ...);\n"
    "extern uint64_t stub_0x500000(void);\n"
    "\n"
    "/* Forward declarations */\n"
    "uint64_t _start(void);\n"
    "uint64_t helper(void);\n"
    "\n"
    "uint64_t _start(void) {\n"
    "    uint64_t tmp = 0; (void)tmp;\n"
    "BLOCK_0x401000:\n"
    "    {\n"
    "        cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = cpu.rbp;\n"
    "        cpu.rbp = cpu.rsp;\n"
    "        cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x401009; cpu.rax = helper();\n"
    "    }\n"
    "BLOCK_0x401009:\n"
    "    {\n"
    "        cpu.rflags = ((uint64_t)(cpu.rax) == (uint64_t)(0x5ULL)) | (((uint64_t)(cpu.rax) < "
    "(uint64_t)(0x5ULL)) << 1) | (((int64_t)(cpu.rax) < (int64_t)(0x5ULL)) << 2);\n"
    "        if (cpu.rflags & 1) goto BLOCK_0x401016;\n"
    "    }\n"
    "BLOCK_0x40100f:\n"
    "    {\n"
    "        cpu.rax = 0x1ULL;\n"
    "    }\n"
    "BLOCK_0x401016:\n"
    "    {\n"
    "        cpu.rbp = *(uint64_t*)(uintptr_t)(cpu.rsp); cpu.rsp += 8;\n"
    "        return cpu.rax;\n"
    "    }\n"
    "    return cpu.rax;\n"
    "}\n"
    "\n"
    "uint64_t helper(void) {\n"
    "    uint64_t tmp = 0; (void)tmp;\n"
    "BLOCK_0x401018:\n"
    "    {\n"
    "        __sync_fetch_and_add((uint64_t*)((uintptr_t)cpu.rdi), 0x1ULL);\n"
    "        /* UNKNOWN: cpuid at 0x40101d */\n"
    "        cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x401024; cpu.rax = stub_0x500000();\n"
    "    }\n"
    "BLOCK_0x401024:\n"
    "    {\n"
    "        cpu.rsp -= 8; *(uint64_t*)(uintptr_t)(cpu.rsp) = 0x401026; cpu.rax = syscall(cpu.rdi, "
    "cpu.rsi, cpu.rdx, cpu.rcx, cpu.r8, cpu.r9);\n"
    "        cpu.rax = cpu.rax ^ cpu.rax;\n"
    "        return cpu.rax;\n"
    "    }\n"
    "    return cpu.rax;\n"
    "}\n"
    "\n";

TEST(EndToEnd, TinyElfGivesTheExpectedC) {
  const fs::path source = kDir / "tiny.s";
  const fs::path binary = kDir / "tiny";
  write_text(source, kTinyElf);
  ASSERT_TRUE(build("as -o " + shell_quote(binary.string() + ".o") + " " + shell_quote(source.string())));
  // The text address is fixed because the expected C spells out addresses in its labels, in the
  // pushed return addresses and in the comment about cpuid.
  ASSERT_TRUE(build("ld -Ttext=0x401000 -o " + shell_quote(binary.string()) + " " +
                    shell_quote(binary.string() + ".o")));

  const VeskRun run = run_vesk(binary, "tiny");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_EQ(run.text, kTinyElfC);
  // This number is the length of kTinyElfC, so a change to the expected text that alters its
  // length has to be carried over here.
  EXPECT_NE(run.result.err.find("[INFO  vesk::backend] Generated 1875 bytes of C source\n"),
            std::string::npos)
      << run.result.err;
  expect_sizes_match(run);
  expect_compiles("tiny");
}

// A small freestanding C program: loops, a switch, a call through a pointer,
// an atomic add and a system call.
const char* const kProgramC = R"(
typedef unsigned long u64;
static u64 counter;
__attribute__((noinline)) static u64 mix(u64 a, u64 b) { return (a ^ (b << 3)) + (a >> 2) * 7; }
__attribute__((noinline)) u64 pick(int k, u64 x) {
  switch (k) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x - 9;
    case 3: return ~x;
    case 4: return -x;
    default: return x & 0xff;
  }
}
__attribute__((noinline)) u64 loop(u64 n) {
  u64 s = 0;
  for (u64 i = 0; i < n; ++i) {
    s = mix(s, i);
    if ((long)s < 0) s = -s;
    __atomic_fetch_add(&counter, 1, __ATOMIC_SEQ_CST);
  }
  return s;
}
u64 (*fp)(u64) = loop;
void _start(void) {
  u64 r = fp(10) + pick(3, 5);
  __asm__ volatile("mov %0, %%rdi; mov $60, %%eax; syscall" : : "r"(r) : "rdi", "rax");
  for (;;) {}
}
)";

// The machine code depends on the installed gcc, so no exact text is expected, just the function
// definitions, the atomic add, matching sizes and C that compiles.
TEST(EndToEnd, CompiledElfGivesValidC) {
  const fs::path source = kDir / "program.c";
  const fs::path binary = kDir / "program";
  write_text(source, kProgramC);
  // No tail calls: a jump into another function would name a label the caller lacks.
  ASSERT_TRUE(build("gcc -O1 -fno-optimize-sibling-calls -fno-pie -no-pie -nostdlib -static "
                    "-ffreestanding -fcf-protection=none -o " +
                    shell_quote(binary.string()) + " " + shell_quote(source.string())));

  const VeskRun run = run_vesk(binary, "program");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  // The three helpers are marked noinline, so each one keeps a body and must appear as a
  // definition under its own name.
  for (const char* name : {"mix", "pick", "loop", "_start"})
    EXPECT_NE(run.text.find(std::string("uint64_t ") + name + "(void) {\n"), std::string::npos)
        << name;
  // The atomic add on counter has to come out as this builtin, as the lock add of the tiny ELF
  // does.
  EXPECT_NE(run.text.find("__sync_fetch_and_add("), std::string::npos);
  expect_sizes_match(run);
  expect_compiles("program");
}

// The .def lines with .type 32 mark the symbols as functions in the COFF symbol table. The call
// through rdx + 8 reads the second 8-byte entry of table, which is sum_to. faraway stands in an
// executable section of its own, apart from .text.
const char* const kPe = R"(
    .intel_syntax noprefix
    .text
    .globl start
    .def start; .scl 2; .type 32; .endef
start:
    push rbp
    mov rbp, rsp
    sub rsp, 32
    mov ecx, 10
    call sum_to
    mov qword ptr [rbp - 8], rax
    lea rdx, [rip + table]
    call qword ptr [rdx + 8]
    call faraway
    leave
    ret
    .def sum_to; .scl 3; .type 32; .endef
sum_to:
    xor eax, eax
    test rcx, rcx
    jz 2f
1:
    add rax, rcx
    dec rcx
    cmp rcx, 0
    jne 1b
2:
    imul rax, rax, 3
    sete dl
    cmovl rax, rdx
    shl rax, 2
    sar rax, 1
    neg rax
    not rax
    ret
    .section .init_far,"xr"
    .def faraway; .scl 2; .type 32; .endef
faraway:
    ret
    .data
table:
    .quad start, sum_to
)";

// Needs the MinGW cross assembler and linker; without them the first build step fails the test and
// shows the shell's message.
TEST(EndToEnd, PeGivesValidC) {
  const fs::path source = kDir / "small_pe.s";
  const fs::path binary = kDir / "small_pe.exe";
  write_text(source, kPe);
  ASSERT_TRUE(build("x86_64-w64-mingw32-as -o " + shell_quote(binary.string() + ".o") + " " +
                    shell_quote(source.string())));
  ASSERT_TRUE(build("x86_64-w64-mingw32-ld -e start -o " + shell_quote(binary.string()) + " " +
                    shell_quote(binary.string() + ".o")));

  const VeskRun run = run_vesk(binary, "small_pe");
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  // Shows that the input was recognised as PE, which the generated C alone would not tell.
  EXPECT_NE(run.result.err.find("Loaded Pe binary"), std::string::npos) << run.result.err;
  EXPECT_NE(run.text.find("uint64_t start(void) {\n"), std::string::npos);
  EXPECT_NE(run.text.find("uint64_t sum_to(void) {\n"), std::string::npos);
  // faraway is called but lies outside .text, so it is expected as an extern declaration and not
  // as a body.
  EXPECT_NE(run.text.find("extern uint64_t faraway(void);\n"), std::string::npos);
  // The callee is read from memory when the code runs, so the call goes through a function pointer
  // loaded from rdx + 8 and names no function.
  EXPECT_NE(run.text.find("cpu.rax = ((uint64_t(*)(void))(*(uint64_t*)((uintptr_t)cpu.rdx + 0x8)))();"),
            std::string::npos);
  expect_sizes_match(run);
  expect_compiles("small_pe");
}

// A real stripped system binary: the run succeeds and the sizes agree. Its C
// is not compiled: function starts guessed in stripped code leave jumps
// between functions.
TEST(EndToEnd, SystemBinaryRunsToTheEnd) {
  const fs::path ls = "/usr/bin/ls";
  // A system without this binary skips the test and does not fail it.
  if (!fs::exists(ls)) GTEST_SKIP() << "no " << ls;
  const VeskRun run = run_vesk(ls, "ls");
  // Prints at most the last 4000 characters of the log. The size test keeps the unsigned
  // subtraction from wrapping when the log is shorter: 100 characters give offset 0.
  ASSERT_EQ(run.result.status, 0) << run.result.err.substr(run.result.err.size() > 4000 ? run.result.err.size() - 4000 : 0);
  EXPECT_TRUE(run.text.starts_with("/* Decompiled by vESK */\n"));
  // The text has to end with the close of a function and its blank line, so output cut off in the
  // middle is noticed even though nothing compiles it.
  EXPECT_TRUE(run.text.ends_with("    return cpu.rax;\n}\n\n"));
  expect_sizes_match(run);
}

}  // namespace
}  // namespace vesk
