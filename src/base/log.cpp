// The logger: filter value, record format and the one-write rule.
//
// A filter value is "directives[/expression]". Directives are comma
// separated: a level name sets the level for every target, a target name
// alone enables every level for targets that begin with it, and
// "target=level" sets that target's level. The target directive with the
// longest matching name decides; without one the level-only directive does;
// without either the record is dropped. Faults are reported once, on
// standard error, and the offending part is ignored.

#include "base/log.h"

#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/file_io.h"
#include "base/utf8.h"

namespace vesk::log {
namespace {

struct State {
  Filter filter;
  bool colour = false;
  std::vector<std::string>* capture = nullptr;
  // The whole "Out of memory" record, or empty when the filter drops it:
  // made while the heap still serves.
  std::string out_of_memory_record;
};

constexpr std::string_view kOutOfMemory = "Out of memory";

// The filter's expression, when there is one, has a match in `message`.
bool message_passes(const Filter& filter, std::string_view message) {
  return !filter.message_filter ||
         re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()),
                                *filter.message_filter);
}

// Until the driver installs its configuration, everything is written plainly.
State& state() {
  static State s = [] {
    State init;
    init.filter.default_level = Level::Trace;
    init.filter.max_level = Level::Trace;
    init.out_of_memory_record = format_record(Level::Error, kDriver, kOutOfMemory, false);
    return init;
  }();
  return s;
}

constexpr std::array<std::string_view, 6> kLevelNames = {"OFF", "ERROR", "WARN",
                                                         "INFO", "DEBUG", "TRACE"};
// Bold red, yellow, green, blue and cyan.
constexpr std::array<std::string_view, 6> kLevelColours = {
    "", "\x1b[1m\x1b[31m", "\x1b[1m\x1b[33m", "\x1b[1m\x1b[32m", "\x1b[1m\x1b[34m",
    "\x1b[1m\x1b[36m"};
constexpr std::string_view kBrightBlack = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::array<std::string_view, 6> names = {"off",   "error", "warn",
                                                            "info",  "debug", "trace"};
  for (size_t i = 0; i < names.size(); ++i) {
    if (text.size() != names[i].size()) continue;
    bool same = true;
    for (size_t k = 0; k < text.size() && same; ++k) {
      char c = text[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == names[i][k];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// The message as the record shows it. Names come from hostile files, so a
// control character (C0 but line feed and tab, DEL, C1) is written as a
// visible escape and can neither move the cursor nor forge a line; a line
// feed continues the record four blanks in.
void append_message(std::string& out, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escape = [&](std::string_view prefix, unsigned char code) {
    out.append(prefix);
    out.push_back(kHex[code >> 4]);
    out.push_back(kHex[code & 0xF]);
  };
  for (size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out.append("\n    ");
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      escape("\\x", c);
    } else if (c == 0xC2 && i + 1 < message.size() &&
               static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: the code point is the second byte.
      escape("\\u00", static_cast<unsigned char>(message[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void set_target(Filter& filter, std::string_view target, Level level) {
  for (auto& d : filter.targets) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  filter.targets.push_back({std::string(target), level});
}

}  // namespace

Filter parse_filter(std::string_view spec, std::vector<std::string>& faults) {
  Filter filter;
  std::string_view directives = spec;
  std::optional<std::string_view> expression;
  if (const size_t slash = spec.find('/'); slash != std::string_view::npos) {
    if (spec.find('/', slash + 1) != std::string_view::npos) {
      faults.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", spec));
      filter.default_level = Level::Error;
      filter.max_level = Level::Error;
      return filter;
    }
    directives = spec.substr(0, slash);
    expression = spec.substr(slash + 1);
  }

  bool any = false;
  for (;;) {
    const size_t comma = directives.find(',');
    const std::string_view part = trim(directives.substr(0, comma));
    if (!part.empty()) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(part)) {
          filter.default_level = *level;
        } else {
          set_target(filter, part, Level::Trace);
        }
        any = true;
      } else if (part.find('=', eq + 1) != std::string_view::npos) {
        faults.push_back(fmt::format("invalid logging spec '{}'", part));
      } else {
        // Only the level side is trimmed: a blank before "=" belongs to the name.
        const std::string_view name = part.substr(0, eq);
        const std::string_view level_text = trim(part.substr(eq + 1));
        if (level_text.empty()) {
          set_target(filter, name, Level::Trace);
          any = true;
        } else if (auto level = parse_level(level_text)) {
          set_target(filter, name, *level);
          any = true;
        } else {
          faults.push_back(fmt::format("invalid logging spec '{}'", level_text));
        }
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) filter.default_level = Level::Error;

  if (expression) {
    auto re = std::make_shared<re2::RE2>(re2::StringPiece(expression->data(), expression->size()),
                                         re2::RE2::Quiet);
    if (re->ok())
      filter.message_filter = std::move(re);
    else
      faults.push_back(fmt::format("invalid regex filter - {}", re->error()));
  }

  filter.max_level = filter.default_level.value_or(Level::Off);
  for (const auto& d : filter.targets)
    if (d.level > filter.max_level) filter.max_level = d.level;
  return filter;
}

bool filter_allows(const Filter& filter, Level level, std::string_view target) {
  if (level == Level::Off || level > filter.max_level) return false;
  const Filter::Directive* best = nullptr;
  for (const auto& d : filter.targets) {
    if (target.substr(0, d.target.size()) == d.target &&
        (best == nullptr || d.target.size() > best->target.size()))
      best = &d;
  }
  const std::optional<Level> deciding =
      best != nullptr ? std::optional<Level>(best->level) : filter.default_level;
  return deciding && level <= *deciding;
}

std::string format_record(Level level, std::string_view target, std::string_view message,
                          bool colour) {
  const auto index = static_cast<size_t>(level);
  std::string out;
  out.reserve(message.size() + target.size() + 48);
  if (colour) {
    out.append(kBrightBlack).append("[").append(kReset).append(kLevelColours[index]);
    fmt::format_to(std::back_inserter(out), "{:<5}", kLevelNames[index]);
    out.append(kReset).append(" ").append(target).append(kBrightBlack).append("]").append(kReset);
  } else {
    fmt::format_to(std::back_inserter(out), "[{:<5} {}]", kLevelNames[index], target);
  }
  out.push_back(' ');
  append_message(out, message);
  out.push_back('\n');
  return out;
}

void install(std::optional<std::string_view> spec, bool colour) {
  std::vector<std::string> faults;
  State& s = state();
  s.filter = parse_filter(spec.value_or("info"), faults);
  s.colour = colour;
  const bool written =
      filter_allows(s.filter, Level::Error, kDriver) && message_passes(s.filter, kOutOfMemory);
  s.out_of_memory_record = written ? format_record(Level::Error, kDriver, kOutOfMemory, colour)
                               : std::string();
  for (const auto& fault : faults)
    (void)write_all(2, fmt::format("warning: {}, ignoring it\n", fault));
}

void install_from_env() {
  std::optional<std::string_view> spec;
  if (const char* value = std::getenv("VESK_LOG"); value != nullptr && is_valid_utf8(value))
    spec = value;
  bool colour;
  const char* style = std::getenv("VESK_LOG_STYLE");
  if (style != nullptr && std::strcmp(style, "always") == 0) {
    colour = true;
  } else if (style != nullptr && std::strcmp(style, "never") == 0) {
    colour = false;
  } else {
    const char* term = std::getenv("TERM");
    colour = ::isatty(2) == 1 && term != nullptr && std::strcmp(term, "dumb") != 0;
  }
  install(spec, colour);
}

bool enabled(Level level, std::string_view target) {
  return filter_allows(state().filter, level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const State& s = state();
  if (!message_passes(s.filter, message)) return;
  if (s.capture != nullptr) {
    s.capture->push_back(format_record(level, target, message, false));
    return;
  }
  // The log is a side channel: a record that standard error does not take
  // (a closed pipe, a full disk) is dropped, and the run goes on.
  (void)write_all(2, format_record(level, target, message, s.colour));
}

void out_of_memory() {
  // Nothing here may allocate: the record was made at install time.
  (void)write_all(2, state().out_of_memory_record);
  std::_Exit(1);
}

void set_capture(std::vector<std::string>* records) { state().capture = records; }

}  // namespace vesk::log
