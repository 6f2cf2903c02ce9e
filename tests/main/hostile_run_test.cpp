// Runs of the built program when what surrounds it fails it: memory runs
// out, standard error is a closed pipe or a full disk, a file-size limit
// stops the write; and a hostile file whose names hold control characters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/fuzz_input.h"
#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::ProcessSpec;
using testing::read_file;
using testing::run_command;
using testing::run_process;
using testing::shell_quote;

const fs::path kDir = fs::path(VESK_FIXTURE_DIR) / "hostile";

// `units` small frame functions (push rbp; mov rbp, rsp; add rax, 1;
// add rax, rbx; pop rbp; ret) as the .text of an ELF file, followed by
// `padding` bytes that no section names.
fs::path many_functions(const std::string& name, size_t units, size_t padding) {
  static constexpr uint8_t kUnit[] = {0x55, 0x48, 0x89, 0xe5, 0x48, 0x83, 0xc0,
                                      0x01, 0x48, 0x01, 0xd8, 0x5d, 0xc3};
  std::vector<uint8_t> code;
  code.reserve(units * sizeof kUnit);
  for (size_t i = 0; i < units; ++i) code.insert(code.end(), std::begin(kUnit), std::end(kUnit));
  std::vector<uint8_t> image = fuzz::elf_with_text(code.data(), code.size());
  image.resize(image.size() + padding);
  fs::create_directories(kDir);
  const fs::path path = kDir / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  return path;
}

ProcessSpec vesk_run(const std::string& exe, const fs::path& in, const fs::path& out) {
  return ProcessSpec{{exe, "-i", in.string(), "-o", out.string()}, {}, std::nullopt, -1};
}

// The last stage heading in a log ("1/4" ... "4/4"), or "".
std::string last_stage(const std::string& log) {
  const size_t at = log.rfind("Stage ");
  return at == std::string::npos ? "" : log.substr(at + 6, 3);
}

TEST(HostileRun, OutOfMemoryEndsWithOneErrorRecord) {
  // Loading needs the padded file whole; each later stage needs several
  // times the memory of the one before. Limits rising by a tenth from below
  // what start-up needs therefore run out in every stage in turn.
  const fs::path image = many_functions("many.elf", 100000, 16 << 20);
  const fs::path out = kDir / "many.c";
  const fs::path reference = kDir / "many-reference.c";
  ProcessSpec whole = vesk_run(VESK_PLAIN_EXE, image, reference);
  whole.env = {"VESK_LOG=off"};
  ASSERT_EQ(run_process(whole).status, 0);
  const std::string expected = read_file(reference);
  std::set<std::string> stages;
  bool finished = false;
  rlim_t failing_in_discovery = 0;
  for (rlim_t kb = 16 << 10; kb < (1 << 20) && !finished; kb = kb * 11 / 10) {
    SCOPED_TRACE(std::to_string(kb) + " KB");
    std::ofstream(out, std::ios::trunc) << "keep";
    ProcessSpec spec = vesk_run(VESK_PLAIN_EXE, image, out);
    spec.env = {"VESK_LOG=info/vESK|═══|memory"};
    spec.limit = {RLIMIT_AS, kb << 10};
    const auto result = run_process(spec);
    if (result.err.find("vESK decompiler") == std::string::npos) continue;  // too small to start
    if (result.status == 0) {
      finished = true;
      break;
    }
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("[ERROR vesk] Out of memory\n")) << result.err;
    EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
    // Untouched, unless memory ran out once the whole text was written.
    const std::string written = read_file(out);
    if (written != "keep") {
      EXPECT_EQ(last_stage(result.err), "4/4");
      EXPECT_TRUE(written == expected) << "an output of " << written.size() << " bytes";
    }
    stages.insert(last_stage(result.err));
    if (last_stage(result.err) == "2/4") failing_in_discovery = kb;
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(stages.count("1/4") && stages.count("2/4") && stages.count("4/4"))
      << "stages that ran out: " << ::testing::PrintToString(stages);

  // The record passes the filter like every other: "off" leaves the failure silent.
  ASSERT_NE(failing_in_discovery, 0u);
  ProcessSpec silent = vesk_run(VESK_PLAIN_EXE, image, out);
  silent.env = {"VESK_LOG=off"};
  silent.limit = {RLIMIT_AS, failing_in_discovery << 10};
  const auto quiet = run_process(silent);
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err, "");

  // An input that never ends.
  std::ofstream(out, std::ios::trunc) << "keep";
  ProcessSpec endless = vesk_run(VESK_PLAIN_EXE, "/dev/zero", out);
  endless.limit = {RLIMIT_AS, rlim_t{64} << 20};
  const auto zero = run_process(endless);
  EXPECT_EQ(zero.status, 1);
  EXPECT_TRUE(zero.err.ends_with("[INFO  vesk] ═══ Stage 1/4: Loading binary ═══\n"
                                 "[ERROR vesk] Out of memory\n"))
      << zero.err;
  EXPECT_EQ(read_file(out), "keep");
}

TEST(HostileRun, StandardErrorThatTakesNothingNeverEndsTheRun) {
  // More log than a pipe buffers.
  const fs::path image = many_functions("log.elf", 2000, 0);
  const fs::path reference = kDir / "log-reference.c";
  ASSERT_EQ(testing::run_vesk("VESK_LOG=off", image, reference).status, 0);

  int closed[2];
  ASSERT_EQ(::pipe(closed), 0);
  ::close(closed[0]);  // the reader is gone before the first record
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  for (const int fd : {closed[1], full}) {
    SCOPED_TRACE(fd == full ? "/dev/full" : "closed pipe");
    const fs::path out = kDir / "log.c";
    fs::remove(out);
    ProcessSpec spec = vesk_run(VESK_EXE, image, out);
    spec.env = {"VESK_LOG=debug"};
    spec.err_fd = fd;
    const auto result = run_process(spec);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(read_file(out), read_file(reference));
  }
  ::close(closed[1]);
  ::close(full);
}

TEST(HostileRun, FileSizeLimitIsAWriteError) {
  const fs::path image = many_functions("limit.elf", 2000, 0);
  const fs::path out = kDir / "limit.c";
  ProcessSpec spec = vesk_run(VESK_EXE, image, out);
  spec.limit = {RLIMIT_FSIZE, 4096};
  const auto result = run_process(spec);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with(
      "[ERROR vesk] Failed to write output: File too large (os error 27)\n"))
      << result.err;
}

TEST(HostileRun, ControlCharactersInNamesAreEscaped) {
  fs::create_directories(kDir);
  const fs::path s = kDir / "names.s";
  const fs::path exe = kDir / "names";
  std::ofstream(s) << R"(
    .intel_syntax noprefix
    .text
    .globl _start
    .type _start, @function
_start:
    call evil
    ret
    .type evil, @function
evil:
    push rbp
    mov rbp, rsp
    pop rbp
    ret
)";
  const std::string hostile = "\x1b[2J\x1b[H\rXY\a\xc2\x85";
  const auto built = run_command(
      "as --64 -o " + shell_quote(s.string() + ".o") + " " + shell_quote(s.string()) +
      " && ld -e _start -Ttext=0x401000 -o " + shell_quote(exe.string()) + " " +
      shell_quote(s.string() + ".o") + " && objcopy --redefine-sym " +
      shell_quote("evil=" + hostile) + " " + shell_quote(exe.string()));
  ASSERT_EQ(built.status, 0) << built.err;

  const fs::path out = kDir / "names.c";
  const auto result = testing::run_vesk("VESK_LOG_STYLE=never", exe, out);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string shown = "\\x1b[2J\\x1b[H\\x0dXY\\x07\\u0085";
  for (const std::string& line :
       {"[INFO  vesk::frontend] Function: " + shown + " @ 0x401006 (4 insns)\n",
        "[INFO  vesk::cfg] CFG for " + shown + " @ 0x401006: 1 blocks, 0 edges\n",
        "[INFO  vesk]   CFG for " + shown + " @ 0x401006: 1 block(s), 0 edge(s)\n",
        "[INFO  vesk::ir] Lifted function '" + shown + "' at 0x401006: 1 blocks, 4 total IR instructions\n",
        "[INFO  vesk]   Lifted " + shown + " @ 0x401006: 1 block(s), 4 IR instruction(s)\n"})
    EXPECT_NE(result.err.find(line), std::string::npos) << line << "\nin\n" << result.err;
  for (size_t i = 0; i < result.err.size(); ++i) {
    const auto c = static_cast<unsigned char>(result.err[i]);
    EXPECT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "byte " << int{c} << " at " << i;
    EXPECT_NE(c, 0x7f) << i;
    if (c == 0xc2 && i + 1 < result.err.size()) {
      EXPECT_FALSE(static_cast<unsigned char>(result.err[i + 1]) <= 0x9f) << "C1 at " << i;
    }
  }
  // The C text names the function by its sanitized form, as always.
  EXPECT_NE(read_file(out).find("uint64_t __2J__H_XY__(void) {"), std::string::npos) << read_file(out);
}

}  // namespace
}  // namespace vesk
