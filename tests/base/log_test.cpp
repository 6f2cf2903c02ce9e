#include "base/log.h"

#include <gtest/gtest.h>

namespace vesk::log {
namespace {

using L = Level;

// Which of error..trace pass for a target, as a five-letter mask "EWIDT" ('-' = dropped).
std::string passes(const Filter& filter, std::string_view target) {
  std::string mask;
  const char letters[] = "EWIDT";
  for (int level = 1; level <= 5; ++level)
    mask += filter_allows(filter, static_cast<Level>(level), target) ? letters[level - 1] : '-';
  return mask;
}

TEST(LogFilter, Directives) {
  struct Row {
    std::string spec;
    std::string target;
    std::string mask;
  };
  const Row rows[] = {
      {"info", "vesk", "EWI--"},
      {"INFO", "vesk::ir", "EWI--"},
      {"Debug", "vesk", "EWID-"},
      {"trace", "x", "EWIDT"},
      {"off", "vesk", "-----"},
      {"warn", "vesk::cfg", "EW---"},
      {"", "vesk", "E----"},          // no directive: errors only
      {" , ,", "vesk", "E----"},
      {"vesk::ir=warn", "vesk::ir", "EW---"},
      {"vesk::ir=warn", "vesk", "-----"},  // no level-only directive: other targets dropped
      {"vesk::ir", "vesk::ir", "EWIDT"},   // a target alone enables every level
      {"vesk::ir=", "vesk::ir", "EWIDT"},
      {"vesk=debug,vesk::ir=error", "vesk::ir", "E----"},  // longest prefix wins
      {"vesk=debug,vesk::ir=error", "vesk::frontend", "EWID-"},
      {"vesk::ir=error,vesk=debug", "vesk::ir", "E----"},  // whatever the order
      {"vesk=info,vesk=off", "vesk", "-----"},             // later directive replaces earlier
      {"info,warn", "vesk", "EW---"},
      {"warn,vesk::cfg=trace", "vesk::ir", "EW---"},
      {"warn,vesk::cfg=trace", "vesk::cfg", "EWIDT"},
      {" vesk::ir= debug ,info", "vesk::ir", "EWID-"},
      {"vesk::ir =debug,info", "vesk::ir", "EWI--"},  // the name is "vesk::ir "
      {"vesk::i=off", "vesk::ir", "-----"},  // plain text prefix
      // Blanks are Unicode white space: form feed, no-break space, ideographic space.
      {"\fwarn\xc2\xa0", "vesk", "EW---"},
      {"\xe3\x80\x80vesk::ir=debug\v,error", "vesk::ir", "EWID-"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> faults;
    const Filter filter = parse_filter(row.spec, faults);
    EXPECT_TRUE(faults.empty()) << row.spec;
    EXPECT_EQ(passes(filter, row.target), row.mask) << "'" << row.spec << "' for " << row.target;
  }
}

TEST(LogFilter, FaultsAreReportedAndIgnored) {
  struct Row {
    std::string spec;
    std::vector<std::string> faults;
    std::string target;
    std::string mask;
  };
  const Row rows[] = {
      {"vesk=loud,warn", {"invalid logging spec 'loud'"}, "vesk", "EW---"},
      {"a=b=c", {"invalid logging spec 'a=b=c'"}, "a", "E----"},
      {"info/a/b", {"invalid logging spec 'info/a/b' (too many '/'s)"}, "vesk", "E----"},
      {"debug/(", {"invalid regex filter - missing ): ("}, "vesk", "EWID-"},
      {"bogus=1,x=y=z", {"invalid logging spec '1'", "invalid logging spec 'x=y=z'"}, "vesk", "E----"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> faults;
    const Filter filter = parse_filter(row.spec, faults);
    EXPECT_EQ(faults, row.faults) << row.spec;
    EXPECT_EQ(passes(filter, row.target), row.mask) << row.spec;
    EXPECT_FALSE(filter.message_filter) << row.spec;
  }
}

TEST(Logger, MessageFilterAndRecordFormat) {
  std::vector<std::string> records;
  set_capture(&records);
  install("info/Lifted|CFG", false);
  info(kDriver, "  CFG for main @ 0x{:x}: {} block(s)", 0x401000, 3);
  info(kIr, "Something else");
  warn(kIr, "Lifted {} twice\nsecond line", "f");
  debug(kDriver, "Lifted but too verbose");
  install("trace", false);
  error(kFrontend, "{}", "boom");
  set_capture(nullptr);
  const std::vector<std::string> expected = {
      "[INFO  vesk]   CFG for main @ 0x401000: 3 block(s)\n",
      "[WARN  vesk::ir] Lifted f twice\n    second line\n",
      "[ERROR vesk::frontend] boom\n",
  };
  EXPECT_EQ(records, expected);
}

TEST(Logger, ColouredRecord) {
  EXPECT_EQ(format_record(L::Warn, "vesk::ir", "m", true),
            "\x1b[90m[\x1b[0m\x1b[1m\x1b[33mWARN \x1b[0m vesk::ir\x1b[90m]\x1b[0m m\n");
  EXPECT_EQ(format_record(L::Debug, "vesk", "m", false), "[DEBUG vesk] m\n");
}

TEST(Logger, ControlCharactersAreEscaped) {
  struct Row {
    std::string message;
    std::string shown;  // the message as the record holds it
  };
  const Row rows[] = {
      {"plain \\ text", "plain \\ text"},  // a backslash stands as it is
      {"\x1b[2J\x1b[HXY", "\\x1b[2J\\x1b[HXY"},
      {"\rforged", "\\x0dforged"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x07\x08\x0b\x0c\x1f\x7f", "\\x07\\x08\\x0b\\x0c\\x1f\\x7f"},
      {"tab\tstays", "tab\tstays"},
      {"two\nlines", "two\n    lines"},  // the continuation rule is unchanged
      {"\xc2\x80\xc2\x85\xc2\x9f", "\\u0080\\u0085\\u009f"},  // C1
      // Other multi-byte characters are no control characters.
      {"\xc2\xa0" "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80", "\xc2\xa0" "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80"},
      {"\xc2", "\xc2"},  // a lone lead byte at the end is no C1 character
  };
  for (const Row& row : rows) {
    EXPECT_EQ(format_record(L::Info, "vesk", row.message, false), "[INFO  vesk] " + row.shown + "\n")
        << row.shown;
  }
  // The logger's own colour codes are not part of the message.
  EXPECT_EQ(format_record(L::Error, "vesk", "\x1b", true),
            "\x1b[90m[\x1b[0m\x1b[1m\x1b[31mERROR\x1b[0m vesk\x1b[90m]\x1b[0m \\x1b\n");
}

// A disabled record's arguments are never formatted.
struct Loud {
  int* formatted;
};

}  // namespace
}  // namespace vesk::log

template <>
struct fmt::formatter<vesk::log::Loud> : fmt::formatter<int> {
  auto format(const vesk::log::Loud& loud, fmt::format_context& ctx) const {
    ++*loud.formatted;
    return fmt::formatter<int>::format(0, ctx);
  }
};

namespace vesk::log {
namespace {

TEST(Logger, DisabledRecordsAreNotFormatted) {
  std::vector<std::string> records;
  set_capture(&records);
  install("warn", false);
  int formatted = 0;
  info(kDriver, "{}", Loud{&formatted});
  warn(kDriver, "{}", Loud{&formatted});
  install("trace", false);
  set_capture(nullptr);
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(records.size(), 1u);
}

}  // namespace
}  // namespace vesk::log
