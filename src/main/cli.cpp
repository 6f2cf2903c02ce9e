/*
 * Turns the process's arguments into input and output paths, or into a text to print with an exit
 * status. The option table built first drives the scan, the help page and the error messages.
 * Parsing itself prints nothing and does not exit: it stops at the first fault or at the first
 * help or version flag and returns an outcome. The wrapper around it either hands back the paths
 * or writes the text and ends the process.
 */
#include "main/cli.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"
#include "base/version.h"

namespace vesk {
namespace {

std::string value_form(const OptionSpec& option) {
  return fmt::format("--{} <{}>", option.long_flag, option.value_name);
}

// Fixed text, not derived from the option table, so a change to the required options must be
// repeated here.
std::string usage_line(std::string_view program) {
  return fmt::format("Usage: {} --input <INPUT> --output <OUTPUT>", program);
}

// The last component of argv[0], so "/usr/bin/vesk" gives "vesk". The command's own name stands in
// when argv is empty, the path has no file name, or the bytes are not valid UTF-8.
std::string program_name(const Command& command, const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string(command.name);
  std::string name = std::filesystem::path(argv[0]).filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(command.name);
  return name;
}

std::string help_page(const Command& command, std::string_view program) {
  std::vector<std::string> columns;
  size_t width = 0;
  for (const auto& option : command.options) {
    std::string column = fmt::format("-{}, --{}", option.short_flag, option.long_flag);
    if (!option.value_name.empty()) column += fmt::format(" <{}>", option.value_name);
    // The widest left column sets the padding for every row: "-o, --output <OUTPUT>" has 21 bytes,
    // so the 19 of "-i, --input <INPUT>" gain two spaces.
    width = std::max(width, column.size());
    columns.push_back(std::move(column));
  }
  std::string page = fmt::format("{}\n\n{}\n\nOptions:\n", command.about, usage_line(program));
  for (size_t i = 0; i < columns.size(); ++i)
    page += fmt::format("  {:<{}}  {}\n", columns[i], width, command.options[i].help);
  return page;
}

ParseOutcome usage_error(std::string_view message, std::string_view program) {
  ParseOutcome outcome;
  outcome.text = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message,
                             usage_line(program));
  // to_stdout stays false and args stays empty, which sends the text to standard error.
  outcome.status = 2;
  return outcome;
}

}  // namespace

// An empty value name marks a flag that acts at once; an option with a value name is required.
// Input and output must stay first, because the parser reads their values by position.
Command build_command() {
  return Command{
      "vesk",
      "An agentic x86_64 ELF/PE binary decompiler to functional C99",
      kVersion,
      {
          {"input", 'i', "input", "INPUT", "Path to the input binary (ELF or PE)"},
          {"output", 'o', "output", "OUTPUT", "Path for the output C file"},
          {"help", 'h', "help", "", "Print help"},
          {"version", 'V', "version", "", "Print version"},
      },
  };
}

ParseOutcome parse_command_line(const Command& command, const std::vector<std::string>& argv) {
  const std::string program = program_name(command, argv);
  // Parallel to command.options; nullopt means the option has not been given yet.
  std::vector<std::optional<std::string>> values(command.options.size());

  // Takes a value for option `i` (none when no argument supplied one): a
  // rejected one ends parsing with its error. A missing value is noticed
  // before a repeat, an empty one after it.
  auto store = [&](size_t i, std::optional<std::string> value) -> std::optional<ParseOutcome> {
    const OptionSpec& option = command.options[i];
    const std::string value_required = fmt::format(
        "a value is required for '{}' but none was supplied", value_form(option));
    if (!value) return usage_error(value_required, program);
    // After "--input a", a bare "--input" at the end reports the missing value, while "--input="
    // reports the repeat.
    if (values[i])
      return usage_error(
          fmt::format("the argument '{}' cannot be used multiple times", value_form(option)),
          program);
    if (value->empty()) return usage_error(value_required, program);
    values[i] = std::move(value);
    return std::nullopt;
  };
  // Help and version act as soon as they are reached.
  auto act = [&](const OptionSpec& option) {
    // Status keeps its default 0, and required options are not checked. An earlier fault still
    // wins: "--bogus --help" is an error, "--help --bogus" prints help.
    ParseOutcome outcome;
    outcome.to_stdout = true;
    outcome.text = option.id == "help"
                       ? help_page(command, program)
                       : fmt::format("{} {}\n", command.name, command.version);
    return outcome;
  };
  // A lone "-" is not a flag, so it can serve as an option's value.
  auto looks_like_flag = [](const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; };

  bool positional_only = false;
  for (size_t k = 1; k < argv.size(); ++k) {
    const std::string& arg = argv[k];
    if (positional_only || !looks_like_flag(arg))
      return usage_error(fmt::format("unexpected argument '{}' found", arg), program);
    if (arg == "--") {
      // No positional arguments exist, so whatever follows "--" is rejected, even "--help".
      positional_only = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const size_t eq = arg.find('=');
      // For "--input=a.bin", eq is 7 and the name is the 5 characters from index 2.
      const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      size_t i = 0;
      while (i < command.options.size() && command.options[i].long_flag != name) ++i;
      // A flag without a value refuses one, so "--help=x" is unexpected as a whole.
      if (i == command.options.size() || (command.options[i].value_name.empty() && eq != std::string::npos))
        return usage_error(fmt::format("unexpected argument '{}' found", arg), program);
      const OptionSpec& option = command.options[i];
      if (option.value_name.empty()) return act(option);
      std::optional<std::string> value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (k + 1 < argv.size() && !looks_like_flag(argv[k + 1])) {
        // Advancing k consumes the value, so the loop does not read it as an argument. A value
        // that starts with a dash needs the attached form, as in "--output=-x".
        value = argv[++k];
      }
      if (auto fault = store(i, std::move(value))) return *fault;
      continue;
    }
    // A cluster of short flags; an option's value may follow it directly or after "=".
    for (size_t pos = 1; pos < arg.size(); ++pos) {
      size_t i = 0;
      while (i < command.options.size() && command.options[i].short_flag != arg[pos]) ++i;
      if (i == command.options.size())
        return usage_error(fmt::format("unexpected argument '-{}' found", arg.substr(pos, 1)),
                           program);
      const OptionSpec& option = command.options[i];
      if (option.value_name.empty()) return act(option);
      // "-ia.bin" and "-i=a.bin" both give "a.bin"; "-i=" gives an empty value, which store
      // rejects.
      std::optional<std::string> value;
      if (pos + 1 < arg.size())
        value = arg.substr(arg[pos + 1] == '=' ? pos + 2 : pos + 1);
      else if (k + 1 < argv.size() && !looks_like_flag(argv[k + 1]))
        value = argv[++k];
      if (auto fault = store(i, std::move(value))) return *fault;
      break;
    }
  }

  // Gathers every absent option, in table order, so that one error names them all.
  std::string missing;
  for (size_t i = 0; i < command.options.size(); ++i)
    if (!command.options[i].value_name.empty() && !values[i])
      missing += fmt::format("\n  {}", value_form(command.options[i]));
  if (!missing.empty())
    return usage_error(
        fmt::format("the following required arguments were not provided:{}", missing), program);

  ParseOutcome outcome;
  // Both dereferences rely on the check above having found a value for each required option.
  outcome.args = Args{std::filesystem::path(*values[0]), std::filesystem::path(*values[1])};
  return outcome;
}

Args parse_or_exit(const Command& command, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = parse_command_line(command, args);
  if (outcome.args) return std::move(*outcome.args);
  std::FILE* stream = outcome.to_stdout ? stdout : stderr;
  std::fwrite(outcome.text.data(), 1, outcome.text.size(), stream);
  std::fflush(stream);
  std::exit(outcome.status);
}

}  // namespace vesk
