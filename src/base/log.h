// The process-wide levelled logger. Installed once by the driver before any
// other work; read-only afterwards. Every record is one write(2) of the whole
// line to standard error, so nothing logged before an exit is lost.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace vesk::log {

// Severity falls from Error to Trace; Off is below every record.
enum class Level : uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// Record targets of the stages.
inline constexpr std::string_view kDriver = "vesk";
inline constexpr std::string_view kFrontend = "vesk::frontend";
inline constexpr std::string_view kCfg = "vesk::cfg";
inline constexpr std::string_view kIr = "vesk::ir";
inline constexpr std::string_view kBackend = "vesk::backend";

// A parsed filter value: directives, then an optional expression
// that the message must contain a match of.
struct Filter {
  struct Directive {
    std::string target;  // prefix of the record's target
    Level level;         // the most verbose level written
  };
  std::vector<Directive> targets;     // one per distinct target name
  std::optional<Level> default_level; // from a level-only directive
  std::shared_ptr<const re2::RE2> message_filter;
  Level max_level = Level::Off;       // the most verbose level any record could pass at
};

// Parses a filter value; each fault text ("invalid logging spec ...")
// is appended to `faults`.
Filter parse_filter(std::string_view spec, std::vector<std::string>& faults);

// Whether the directives let a record of this level and target through.
bool filter_allows(const Filter& filter, Level level, std::string_view target);

// The full record text, line feed included.
std::string format_record(Level level, std::string_view target, std::string_view message,
                          bool colour);

// Installs the logger. `spec` is the filter variable's value (nullopt when
// unset or not valid text); fault warnings go to standard error.
void install(std::optional<std::string_view> spec, bool colour);

// Installs the logger from VESK_LOG and VESK_LOG_STYLE.
void install_from_env();

// Whether a record of this level and target passes the directives.
bool enabled(Level level, std::string_view target);

// Writes a record whose message is already formatted (the message filter still applies).
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!enabled(level, target)) return;  // disabled records are never formatted
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}

// Ends the process with status 1 after the error record "Out of memory" of
// the driver, as the filter installed for it; allocates nothing. The answer
// of the process to an allocation failure anywhere.
[[noreturn]] void out_of_memory();

// Tests capture records here instead of standard error; nullptr restores it.
void set_capture(std::vector<std::string>* records);

}  // namespace vesk::log
