// Hands generated C to the system C compiler, for tests that check the text
// is a valid translation unit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"

namespace vesk::testing {

// Runs `gcc -std=c99 <flags>` on `path`; the result holds status and diagnostics.
inline RunResult compile_c_file(const std::filesystem::path& path,
                                const std::string& flags = "-fsyntax-only") {
  return run_command("LC_ALL=C gcc -std=c99 " + flags + " " + shell_quote(path.string()));
}

// Writes `text` to a scratch file named after `name` and compiles it.
inline RunResult compile_c_text(const std::string& text, const std::string& name,
                                const std::string& flags = "-fsyntax-only") {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vesk-c-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / (name + ".c");
  {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  RunResult result = compile_c_file(path, flags);
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace vesk::testing
