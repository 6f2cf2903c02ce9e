// Runs a shell command for end-to-end tests and captures what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vesk::testing {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A fresh, empty folder "vesk-<name>" under the temporary directory.
inline std::filesystem::path scratch_dir(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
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

// A run of a program without a shell, for what a shell cannot set up.
struct ProcessSpec {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // "NAME=value" added to the environment, VESK_* cleared first
  std::optional<std::pair<int, rlim_t>> limit;  // a setrlimit resource and its value
  int err_fd = -1;                // standard error; -1 captures it
};

extern "C" char** environ;

// Runs `spec` with standard input and output on /dev/null and SIGPIPE and
// SIGXFSZ at their default actions, as a shell would start it.
inline RunResult run_process(const ProcessSpec& spec) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "VESK_", 5) != 0) env.emplace_back(*e);
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  std::vector<char*> argv_ptrs, env_ptrs;
  for (const auto& a : spec.argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) env_ptrs.push_back(const_cast<char*>(e.c_str()));
  argv_ptrs.push_back(nullptr);
  env_ptrs.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (spec.err_fd < 0 && ::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(spec.err_fd < 0 ? pipe_fds[1] : spec.err_fd, 2);
    std::signal(SIGPIPE, SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    if (spec.limit) {
      const rlimit value{spec.limit->second, spec.limit->second};
      if (::setrlimit(spec.limit->first, &value) != 0) ::_exit(126);
    }
    ::execve(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  RunResult result;
  if (spec.err_fd < 0) {
    ::close(pipe_fds[1]);
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n > 0) {
        result.err.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) result.signal = WTERMSIG(raw);
  return result;
}

}  // namespace vesk::testing
