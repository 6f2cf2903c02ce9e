/*
 * Feeds argument lists to the command line parser in-process and compares what comes back: two
 * paths on success, otherwise a text, the stream it belongs on and an exit status. The argument
 * lists go through one helper that puts a start path in front, while the last test passes a start
 * path alone to see which name the usage line shows. No program is started and no file is opened,
 * so the paths need not exist.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The first newline ends the message and the second leaves a blank line before the usage, so
// messages in the tables carry no trailing newline.
constexpr std::string_view kUsage = "\n\nUsage: vesk --input <INPUT> --output <OUTPUT>\n\n"
                                    "For more information, try '--help'.\n";

std::string usage_error(std::string_view message) {
  return "error: " + std::string(message) + std::string(kUsage);
}

// The parser expects the start path as element 0. Its last component, "vesk", is the name that the
// expected usage texts contain.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/vesk");
  return parse_command_line(build_command(), args);
}

TEST(CommandLine, HelpAndVersion) {
  const std::string help =
      "An agentic x86_64 ELF/PE binary decompiler to functional C99\n"
      "\n"
      "Usage: vesk --input <INPUT> --output <OUTPUT>\n"
      "\n"
      "Options:\n"
      "  -i, --input <INPUT>    Path to the input binary (ELF or PE)\n"
      "  -o, --output <OUTPUT>  Path for the output C file\n"
      "  -h, --help             Print help\n"
      "  -V, --version          Print version\n";
  // Help wins as soon as it is reached: the missing --output in the third row and the repeated -i
  // in the fourth go unreported. In "-hV" the letters are taken left to right, so help is printed
  // and not the version.
  const std::vector<std::string> help_lines[] = {
      {"--help"}, {"-h"}, {"-i", "a", "--help"}, {"--help", "-i", "a", "-i", "b"}, {"-hV"}};
  for (const auto& args : help_lines) {
    const ParseOutcome outcome = parse(args);
    EXPECT_FALSE(outcome.args);
    EXPECT_TRUE(outcome.to_stdout);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, help) << args[0];
  }
  // The first element spells out the vector type because nested bare lists alone would give auto
  // nothing to deduce.
  for (const auto& args : {std::vector<std::string>{"-V"}, {"--version"}, {"-o", "x", "-V"}}) {
    const ParseOutcome outcome = parse(args);
    EXPECT_TRUE(outcome.to_stdout);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, "vesk 0.1.1\n");
  }
}

// Usage errors carry status 2 and go to standard error. The rows also fix which fault is named
// when several apply. After "-i a", a bare trailing "-i" lacks a value, but "-i=" counts as a
// repeat, so repetition is checked before emptiness. In "-i -o b" the "-o" is not swallowed as the
// input path, and after "--" even "-h" is a plain, unexpected argument.
TEST(CommandLine, UsageErrors) {
  struct Row {
    std::vector<std::string> args;
    std::string message;
  };
  const Row rows[] = {
      {{}, "the following required arguments were not provided:\n  --input <INPUT>\n  --output <OUTPUT>"},
      {{"-i", "a"}, "the following required arguments were not provided:\n  --output <OUTPUT>"},
      {{"-o", "a"}, "the following required arguments were not provided:\n  --input <INPUT>"},
      {{"-i", "a", "-i", "b", "-o", "c"}, "the argument '--input <INPUT>' cannot be used multiple times"},
      {{"-o", "a", "--output=b", "-i", "c"}, "the argument '--output <OUTPUT>' cannot be used multiple times"},
      {{"-i", "a", "-o", "b", "-i"}, "a value is required for '--input <INPUT>' but none was supplied"},
      {{"-i", "a", "-o", "b", "-i="}, "the argument '--input <INPUT>' cannot be used multiple times"},
      {{"-i", "a", "-o", "b", "--input="}, "the argument '--input <INPUT>' cannot be used multiple times"},
      {{"-i=", "-o", "b"}, "a value is required for '--input <INPUT>' but none was supplied"},
      {{"-i", "a", "-o", "b", "x"}, "unexpected argument 'x' found"},
      {{"x", "--help"}, "unexpected argument 'x' found"},  // an earlier fault decides first
      {{"--frobnicate"}, "unexpected argument '--frobnicate' found"},
      {{"-x", "-h"}, "unexpected argument '-x' found"},
      {{"-"}, "unexpected argument '-' found"},
      {{"--", "-h"}, "unexpected argument '-h' found"},
      {{"--help=yes"}, "unexpected argument '--help=yes' found"},
      {{"-o", "b", "-i"}, "a value is required for '--input <INPUT>' but none was supplied"},
      {{"-i", "-o", "b"}, "a value is required for '--input <INPUT>' but none was supplied"},
      {{"--output"}, "a value is required for '--output <OUTPUT>' but none was supplied"},
      {{"--input=", "-o", "b"}, "a value is required for '--input <INPUT>' but none was supplied"},
      {{"-i", "", "-o", "b"}, "a value is required for '--input <INPUT>' but none was supplied"},
  };
  for (const Row& row : rows) {
    const ParseOutcome outcome = parse(row.args);
    EXPECT_FALSE(outcome.args);
    EXPECT_FALSE(outcome.to_stdout);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.text, usage_error(row.message));
  }
}

// A value may follow as the next argument, after "=", or directly behind the short letter. In
// "-o=out.c" the "=" is a separator and not part of the path, and the order of the options does
// not matter.
TEST(CommandLine, ValueFormsGiveTheSameArgs) {
  const std::vector<std::string> forms[] = {
      {"-i", "in put.exe", "-o", "out.c"},
      {"--input=in put.exe", "--output", "out.c"},
      {"-o", "out.c", "-i", "in put.exe"},
      {"-iin put.exe", "-o=out.c"},
      {"-i=in put.exe", "--output=out.c"},
  };
  for (const auto& args : forms) {
    const ParseOutcome outcome = parse(args);
    // Stops the test here on failure, since the next lines dereference the optional.
    ASSERT_TRUE(outcome.args) << outcome.text;
    EXPECT_EQ(outcome.args->input, "in put.exe");
    EXPECT_EQ(outcome.args->output, "out.c");
  }
  const ParseOutcome odd = parse({"-i", "\xC3\xA9t\xC3\xA9 \xFF.bin", "-o", "--x"});
  ASSERT_FALSE(odd.args);  // a value that looks like a flag is not taken as a value
  // The same input as above is accepted, so the refusal there came from "--x" alone. The byte 0xFF
  // is not valid UTF-8, yet native() must return it unchanged, and the "=" in a separate value
  // stays part of it.
  const ParseOutcome raw = parse({"-i", "\xC3\xA9t\xC3\xA9 \xFF.bin", "-o", "a=b"});
  ASSERT_TRUE(raw.args);
  EXPECT_EQ(raw.args->input.native(), "\xC3\xA9t\xC3\xA9 \xFF.bin");
  EXPECT_EQ(raw.args->output.native(), "a=b");
}

TEST(CommandLine, ProgramNameComesFromTheStartPath) {
  // With no arguments besides the start path the parser reports the missing options, and that text
  // includes a usage line. The lambda cuts it out from "Usage: " up to the newline.
  auto usage_of = [](std::string argv0) {
    const ParseOutcome outcome = parse_command_line(build_command(), {std::move(argv0)});
    const size_t at = outcome.text.find("Usage: ");
    return outcome.text.substr(at, outcome.text.find('\n', at) - at);
  };
  EXPECT_EQ(usage_of("./build/decomp"), "Usage: decomp --input <INPUT> --output <OUTPUT>");
  // A name holding a byte that is not valid text, like an empty start path, still gives "vesk".
  EXPECT_EQ(usage_of("/opt/\xFFvesk"), "Usage: vesk --input <INPUT> --output <OUTPUT>");
  EXPECT_EQ(usage_of(""), "Usage: vesk --input <INPUT> --output <OUTPUT>");
}

}  // namespace
}  // namespace vesk
