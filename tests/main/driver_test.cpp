/*
 * Starts the built program through a shell and checks its exit status, its two output streams and
 * how the environment steers its log. No run here gets as far as a loaded input: they end in the
 * argument parser or in stage 1, which keeps the expected text short. Settings are written in
 * front of the command, so each applies to one run only.
 */
#include "main/driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::shell_quote;

// Quoted once here because it is pasted into shell commands, where a space in the build path would
// split it.
const std::string kExe = shell_quote(VESK_EXE);

fs::path scratch_dir(const std::string& name) { return testing::scratch_dir("driver-" + name); }

// Even at the trace level nothing is logged, because the parser's outcome ends the run before the
// first record.
TEST(Driver, ParserOutcomesWriteNoLogLine) {
  // The last two fields are the beginnings of the streams. An empty one means that the stream must
  // be empty.
  struct Row {
    std::string args;
    int status;
    std::string stdout_start;
    std::string stderr_start;
  };
  const Row rows[] = {
      {"--help", 0, "An agentic x86_64 ELF/PE binary decompiler to functional C99\n", ""},
      {"-i only --help", 0, "An agentic", ""},
      {"-V", 0, "vesk 0.1.1\n", ""},
      {"", 2, "", "error: the following required arguments were not provided:\n  --input <INPUT>\n  --output <OUTPUT>\n"},
      {"-i a -i b -o c", 2, "", "error: the argument '--input <INPUT>' cannot be used multiple times\n"},
      {"-i a -o b x", 2, "", "error: unexpected argument 'x' found\n"},
  };
  for (const Row& row : rows) {
    // The arguments are left unquoted so that the shell splits them into words.
    const auto result = run_command("VESK_LOG=trace " + kExe + " " + row.args);
    EXPECT_EQ(result.status, row.status) << row.args;
    EXPECT_TRUE(result.out.starts_with(row.stdout_start)) << row.args << ": " << result.out;
    EXPECT_TRUE(result.err.starts_with(row.stderr_start)) << row.args << ": " << result.err;
    // Every string starts with the empty string, so the prefix checks above prove nothing for an
    // empty field.
    if (row.stdout_start.empty()) {
      EXPECT_EQ(result.out, "");
    }
    if (row.stderr_start.empty()) {
      EXPECT_EQ(result.err, "");
    }
    // The usage rows compare only the beginning of standard error, so a log line further on would
    // otherwise pass unnoticed.
    EXPECT_EQ(result.err.find("[INFO"), std::string::npos);
  }
}

TEST(Driver, MissingInputFailsAfterTheStageOneHeading) {
  const fs::path dir = scratch_dir("missing");
  const std::string out = (dir / "out.c").string();
  const std::string cmd = kExe + " -i " + shell_quote((dir / "nope.bin").string()) + " -o " +
                          shell_quote(out);
  // Both variables are removed so that settings of whoever runs the tests cannot change the
  // default log compared below.
  const auto result = run_command("env -u VESK_LOG -u VESK_LOG_STYLE " + cmd);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "[INFO  vesk] vESK decompiler v0.1.1\n"
                        "[INFO  vesk] Input:  " + (dir / "nope.bin").string() + "\n"
                        "[INFO  vesk] Output: " + out + "\n"
                        "[INFO  vesk] ═══ Stage 1/4: Loading binary ═══\n"
                        "[ERROR vesk] Failed to load binary: No such file or directory (os error 2)\n");
  EXPECT_FALSE(fs::exists(out));

  // The filter decides what is written, never the status.
  const auto off = run_command("VESK_LOG=off " + cmd);
  EXPECT_EQ(off.status, 1);
  EXPECT_EQ(off.err, "");
  // Set but empty is not the same as unset: only errors are shown, without the INFO lines.
  const auto empty = run_command("VESK_LOG= " + cmd);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err,
            "[ERROR vesk] Failed to load binary: No such file or directory (os error 2)\n");
  // The load error is recorded under "vesk" and not "vesk::frontend", so this filter drops it.
  const auto frontend_only = run_command("VESK_LOG=vesk::frontend " + cmd);
  EXPECT_EQ(frontend_only.err, "");
  // A value that is not valid text counts as unset.
  const auto invalid = run_command("VESK_LOG=$(printf '\\377') " + cmd);
  EXPECT_TRUE(invalid.err.starts_with("[INFO  vesk] vESK decompiler v0.1.1\n")) << invalid.err;
  // Only the faulty part is ignored. "error" still applies and hides the INFO lines, and the
  // warning itself is not subject to the filter.
  const auto faulty = run_command("VESK_LOG='error,a=b=c' " + cmd);
  EXPECT_EQ(faulty.err,
            "warning: invalid logging spec 'a=b=c', ignoring it\n"
            "[ERROR vesk] Failed to load binary: No such file or directory (os error 2)\n");
}

TEST(Driver, PathsAreShownInTheirDisplayForm) {
  // printf produces the single byte 0xFF, which is not valid UTF-8. It is shown as the three bytes
  // of U+FFFD, and the spaces in the output path get no quotes. The lines are logged before
  // loading, so the input need not exist.
  const auto result = run_command("VESK_LOG=info " + kExe + " -i $(printf 'in\\377put') -o 'o u t.c'");
  EXPECT_NE(result.err.find("[INFO  vesk] Input:  in\xEF\xBF\xBDput\n"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("[INFO  vesk] Output: o u t.c\n"), std::string::npos);
}

TEST(Driver, ColourChoice) {
  // Neither path exists, so every run ends with an ERROR record that can carry colour.
  const std::string cmd = kExe + " -i /nonexistent -o /nonexistent.c";
  const std::string escape = "\x1b[";
  // Redirected standard error: colour only when forced.
  EXPECT_NE(run_command("VESK_LOG_STYLE=always " + cmd).err.find(escape + "1m" + escape + "31mERROR"),
            std::string::npos);
  // TERM names a capable terminal, but standard error is redirected, and that decides in automatic
  // mode.
  EXPECT_EQ(run_command("VESK_LOG_STYLE=auto TERM=xterm " + cmd).err.find(escape),
            std::string::npos);
  // On a terminal (script(1) gives the command one): automatic unless TERM says otherwise.
  auto on_terminal = [&](const std::string& env) {
    // Standard output is discarded inside the terminal, so only standard error reaches it. script
    // copies what the terminal receives to its own output, hence the use of .out here.
    return run_command("script -qec " + shell_quote(env + " " + cmd + " 1>/dev/null") +
                       " /dev/null")
        .out;
  };
  EXPECT_NE(on_terminal("TERM=xterm").find(escape), std::string::npos);
  EXPECT_EQ(on_terminal("TERM=dumb").find(escape), std::string::npos);
  EXPECT_EQ(on_terminal("TERM=xterm VESK_LOG_STYLE=never").find(escape), std::string::npos);
  // Shows that the record did arrive, since the check for no colour would also pass on empty
  // output.
  EXPECT_NE(on_terminal("TERM=xterm VESK_LOG_STYLE=never").find("[ERROR vesk] Failed to load"),
            std::string::npos);
}

}  // namespace
}  // namespace vesk
