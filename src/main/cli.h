// The command line: two required options and the automatic help and
// version flags. The parser is our own because its texts and its
// first-fault order are part of the program's interface.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct Args {
  std::filesystem::path input;   // the executable to read, as typed
  std::filesystem::path output;  // the C file to write, as typed
};

struct OptionSpec {
  std::string_view id;         // "input", "output", "help", "version"
  char short_flag;             // 'i'
  std::string_view long_flag;  // "input"
  std::string_view value_name; // "INPUT"; empty for a flag without value
  std::string_view help;       // one-line help text
};

struct Command {
  std::string_view name;     // "vesk"
  std::string_view about;    // shown by the help page
  std::string_view version;  // kVersion, from the project declaration
  std::vector<OptionSpec> options;  // in help-page order
};

Command build_command();

// What parsing decided: either Args, or a text to print and a status.
struct ParseOutcome {
  std::optional<Args> args;
  std::string text;      // help/version (standard output) or error (standard error)
  bool to_stdout = false;
  int status = 0;        // 0 for help/version, 2 for an error; unused with args
};

// `argv` holds every argument, the program path first.
ParseOutcome parse_command_line(const Command& command, const std::vector<std::string>& argv);

// Parses the process's arguments, or prints the outcome and exits.
Args parse_or_exit(const Command& command, int argc, char** argv);

}  // namespace vesk
