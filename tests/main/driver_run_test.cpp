// Whole runs of the built program on executables assembled at test time:
// the exact order of every log line, and what happens to the output file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;

// The directory outlives the tests, so files from an earlier run may still be there. Each test
// uses file names of its own to keep clear of the others.
const fs::path kDir = fs::path(VESK_FIXTURE_DIR) / "driver";

// Assembles `source` into a static executable with .text at 0x401000.
fs::path assemble(const std::string& name, const std::string& source) {
  // Creates the directory on first use and does nothing when it exists.
  fs::create_directories(kDir);
  const fs::path s = kDir / (name + ".s");
  const fs::path o = kDir / (name + ".o");
  const fs::path exe = kDir / name;
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // assembler opens it.
  std::ofstream(s) << source;
  // The fixed .text address is what lets the tests spell out addresses in the log. If assembling
  // fails, "&&" skips the linker and its status is the one checked.
  const auto built = run_command("as --64 -o " + shell_quote(o.string()) + " " +
                                 shell_quote(s.string()) + " && ld -e _start -Ttext=0x401000 -o " +
                                 shell_quote(exe.string()) + " " + shell_quote(o.string()));
  // ASSERT_ macros return without a value and cannot be used in a function that returns a path.
  // After a failure here the test goes on with a path that may not exist.
  EXPECT_EQ(built.status, 0) << built.err;
  return exe;
}

// The first argument holds environment settings such as "VESK_LOG=off". Tests that pass an empty
// one expect the INFO lines to appear.
testing::RunResult vesk(const std::string& env, const fs::path& in, const fs::path& out) {
  return testing::run_vesk(env, in, out);
}

// The expected log follows from these bytes. _start takes 1 + 3 + 5 + 1 + 1 = 11 bytes, which puts
// helper at 0x40100b, and helper adds 2 + 1, giving 14 bytes and 7 instructions. The call splits
// _start into two blocks joined by one edge. Adding or changing an instruction shifts the
// addresses and counts in the first test.
const char* const kTwoFunctions = R"(
    .intel_syntax noprefix
    .text
    .globl _start
    .type _start, @function
_start:
    push rbp
    mov rbp, rsp
    call helper
    pop rbp
    ret
    .type helper, @function
helper:
    xor eax, eax
    ret
)";

TEST(DriverRun, LogOfASuccessfulRun) {
  const fs::path exe = assemble("two", kTwoFunctions);
  const fs::path out = kDir / "two.c";
  // Removes the result of an earlier run, so the size read below can only come from this one.
  fs::remove(out);
  const auto result = vesk("", exe, out);
  ASSERT_EQ(result.status, 0) << result.err;
  // The size is taken from the file and put into the expected log, so both byte counts there must
  // agree with what is on disk without a fixed number here.
  const size_t size = read_file(out).size();
  ASSERT_GT(size, 0u);
  const std::string n = std::to_string(size);
  // Compares the whole of standard error, so an extra, missing or reordered line fails the test.
  EXPECT_EQ(result.err,
            "[INFO  vesk] vESK decompiler v0.1.1\n"
            "[INFO  vesk] Input:  " + exe.string() + "\n"
            "[INFO  vesk] Output: " + out.string() + "\n"
            "[INFO  vesk] ═══ Stage 1/4: Loading binary ═══\n"
            "[INFO  vesk::frontend] Loaded Elf binary — entry 0x401000, .text @ 0x401000 (14 bytes), 2 symbols\n"
            "[INFO  vesk] Loaded Elf binary, entry=0x401000, .text=14 bytes, 2 symbols\n"
            "[INFO  vesk] ═══ Stage 2/4: Discovering functions & building CFGs ═══\n"
            "[INFO  vesk::frontend] Disassembled 7 instructions from text section\n"
            "[INFO  vesk::frontend] Function: _start @ 0x401000 (5 insns)\n"
            "[INFO  vesk::frontend] Function: helper @ 0x40100b (2 insns)\n"
            "[INFO  vesk] Discovered 2 function(s)\n"
            "[INFO  vesk::cfg] CFG for _start @ 0x401000: 2 blocks, 1 edges\n"
            "[INFO  vesk]   CFG for _start @ 0x401000: 2 block(s), 1 edge(s)\n"
            "[INFO  vesk::cfg] CFG for helper @ 0x40100b: 1 blocks, 0 edges\n"
            "[INFO  vesk]   CFG for helper @ 0x40100b: 1 block(s), 0 edge(s)\n"
            "[INFO  vesk] ═══ Stage 3/4: Lifting to SSA IR ═══\n"
            "[INFO  vesk::ir] Lifted function '_start' at 0x401000: 2 blocks, 5 total IR instructions\n"
            "[INFO  vesk]   Lifted _start @ 0x401000: 2 block(s), 5 IR instruction(s)\n"
            "[INFO  vesk::ir] Lifted function 'helper' at 0x40100b: 1 blocks, 2 total IR instructions\n"
            "[INFO  vesk]   Lifted helper @ 0x40100b: 1 block(s), 2 IR instruction(s)\n"
            "[INFO  vesk] ═══ Stage 4/4: Emitting C99 code ═══\n"
            "[INFO  vesk::backend] Generated " + n + " bytes of C source\n"
            "[INFO  vesk] Wrote " + n + " bytes of C source to " + out.string() + "\n"
            "[INFO  vesk] ═══ Decompilation complete ═══\n");

  // "debug" adds the candidate count; "warn" leaves a clean run silent.
  const auto debug = vesk("VESK_LOG=debug", exe, out);
  // Searching for both lines as one string also proves that the DEBUG line comes directly after
  // the INFO line.
  EXPECT_NE(debug.err.find("[INFO  vesk::frontend] Disassembled 7 instructions from text section\n"
                           "[DEBUG vesk::frontend] Discovered 2 candidate function starts\n"),
            std::string::npos)
      << debug.err;
  const auto quiet = vesk("VESK_LOG=warn", exe, out);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  // The two runs above rewrote the file, and the log level must not change how much is written.
  EXPECT_EQ(read_file(out).size(), size);
}

TEST(DriverRun, OutputFileCases) {
  const fs::path exe = assemble("cases", kTwoFunctions);
  // The reference text comes from a run with logging off. The lambda is called at once so that the
  // string can be const.
  const std::string expected = [&] {
    const fs::path out = kDir / "cases-reference.c";
    EXPECT_EQ(vesk("VESK_LOG=off", exe, out).status, 0);
    return read_file(out);
  }();

  // An existing, longer output is truncated and rewritten.
  const fs::path existing = kDir / "existing.c";
  // Twice the needed length, so a write without truncation would leave a tail of "x" behind and
  // the comparison would fail.
  std::ofstream(existing) << std::string(expected.size() * 2, 'x');
  const auto rewritten = vesk("", exe, existing);
  EXPECT_EQ(rewritten.status, 0);
  EXPECT_EQ(read_file(existing), expected);
  EXPECT_NE(rewritten.err.find("Wrote " + std::to_string(expected.size()) + " bytes"),
            std::string::npos);

  // The input is read whole first, so it may be its own output.
  const fs::path self = kDir / "self";
  // An earlier run has replaced this file with C text, so the copy must be allowed to overwrite
  // it. Without the option copy_file would throw.
  fs::copy_file(exe, self, fs::copy_options::overwrite_existing);
  EXPECT_EQ(vesk("VESK_LOG=off", self, self).status, 0);
  EXPECT_EQ(read_file(self), expected);

  // A missing directory: every stage runs, then the write fails and nothing is created.
  const fs::path missing = kDir / "no-such-dir" / "out.c";
  const auto failed = vesk("", exe, missing);
  EXPECT_EQ(failed.status, 1);
  // The output is opened only after the text is complete, so the stage 4 heading and the byte
  // count come before the error, with no "Wrote" line between them.
  const std::string tail = "[INFO  vesk] ═══ Stage 4/4: Emitting C99 code ═══\n"
                           "[INFO  vesk::backend] Generated " + std::to_string(expected.size()) +
                           " bytes of C source\n"
                           "[ERROR vesk] Failed to write output: No such file or directory (os error 2)\n";
  EXPECT_TRUE(failed.err.ends_with(tail)) << failed.err;
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  // The filter hides the error record, while the next run shows that the exit status stays 1.
  EXPECT_EQ(vesk("VESK_LOG=off", exe, missing).err, "");
  EXPECT_EQ(vesk("VESK_LOG=off", exe, missing).status, 1);
}

// The bytes after 0x06 are a valid nop and ret, so a count of 0 shows that decoding stops at the
// first bad byte and does not skip over it. Finding no function is not an error.
TEST(DriverRun, NoFunctionDiscovered) {
  // 0x06 does not decode in 64-bit code, so nothing is decoded at all.
  const fs::path exe = assemble("nothing", ".text\n.globl _start\n_start:\n.byte 0x06, 0x90, 0xc3\n");
  const fs::path out = kDir / "nothing.c";
  const auto result = vesk("", exe, out);
  EXPECT_EQ(result.status, 0) << result.err;
  // Stage 4 follows stage 3 directly because there is nothing to lift. The C text still has a
  // fixed part of 506 bytes, so changing that part means changing the number here and in the size
  // check below.
  EXPECT_NE(result.err.find("[INFO  vesk::frontend] Disassembled 0 instructions from text section\n"
                            "[INFO  vesk] Discovered 0 function(s)\n"
                            "[INFO  vesk] ═══ Stage 3/4: Lifting to SSA IR ═══\n"
                            "[INFO  vesk] ═══ Stage 4/4: Emitting C99 code ═══\n"
                            "[INFO  vesk::backend] Generated 506 bytes of C source\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(read_file(out).size(), 506u);
}

TEST(DriverRun, LoadFailureLeavesTheOutputAlone) {
  // Needed because this test does not go through assemble(), which otherwise creates the
  // directory.
  fs::create_directories(kDir);
  const fs::path text = kDir / "plain.txt";
  std::ofstream(text) << "this is a plain text file, not an executable\n";
  const fs::path out = kDir / "untouched.c";
  // A marker text: if the output were opened before the load succeeded, it would be truncated and
  // the last check would fail.
  std::ofstream(out) << "keep";
  const auto result = vesk("", text, out);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("[INFO  vesk] ═══ Stage 1/4: Loading binary ═══\n"
                                   "[ERROR vesk] Failed to load binary: Unknown file magic\n"))
      << result.err;
  EXPECT_EQ(read_file(out), "keep");
}

}  // namespace
}  // namespace vesk
