// Runs a shell command for end-to-end tests and captures what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vesk::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Single-quotes `text` for /bin/sh.
inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Runs `command` with /bin/sh, standard input from /dev/null.
inline RunResult run_command(const std::string& command) {
  static int counter = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vesk-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  const std::string full = "(" + command + ") </dev/null >" + shell_quote((dir / "out").string()) +
                           " 2>" + shell_quote((dir / "err").string());
  const int raw = std::system(full.c_str());
  RunResult result;
  if (raw != -1 && WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  result.out = read_file(dir / "out");
  result.err = read_file(dir / "err");
  std::filesystem::remove_all(dir);
  return result;
}

// Runs the built vesk on `input` and `output`, with the logger variables
// cleared and then `env` (e.g. "VESK_LOG=off") set.
inline RunResult run_vesk(const std::string& env, const std::filesystem::path& input,
                          const std::filesystem::path& output) {
  return run_command("env -u VESK_LOG -u VESK_LOG_STYLE " + env + " " + shell_quote(VESK_EXE) +
                     " -i " + shell_quote(input.string()) + " -o " + shell_quote(output.string()));
}

}  // namespace vesk::testing
