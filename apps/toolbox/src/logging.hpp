#pragma once
// The program's log filter and its standard-error sink, on top of the
// library's logging facility (log/log.hpp).
//
// Environment:
//  - ZORV_TOOLBOX_LOG: comma-separated directives, each `level`, `target` or
//    `target=level`, the whole list optionally followed by "/regex". Unset or
//    not UTF-8 means "info".
//  - ZORV_TOOLBOX_LOG_STYLE: "always" or "never" force colour on or off;
//    anything else colours only when standard error is a terminal.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "stream_writer.hpp"

namespace re2 {
class RE2;
}

namespace zorv::toolbox {

// A level threshold: Off lets nothing through, Trace everything.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct LogDirective {
  std::optional<std::string> target;  // absent: applies to every target
  LevelFilter level;
};

class LogFilter {
 public:
  // Builds the filter; `directives` in the order they were written.
  LogFilter(std::vector<LogDirective> directives, std::shared_ptr<const re2::RE2> message_regex);

  // The directive with the longest target that is a plain prefix of
  // `target` decides (so "zorv_toolbox" also covers "zorv_toolbox_ops::x");
  // among equally long ones the last written. No directive: not shown.
  bool allows(log::Level level, std::string_view target) const;
  // True when there is no regex or the message contains a match.
  bool message_passes(std::string_view message) const;

  // Sorted by target length, shortest first.
  const std::vector<LogDirective>& directives() const { return directives_; }
  LevelFilter max_level() const { return max_level_; }
  bool has_message_regex() const { return regex_ != nullptr; }

 private:
  std::vector<LogDirective> directives_;
  std::shared_ptr<const re2::RE2> regex_;
  LevelFilter max_level_ = LevelFilter::Off;
};

struct ParsedLogFilter {
  LogFilter filter;
  // Each to be shown as "warning: {}, ignoring it".
  std::vector<std::string> warnings;
};

// Reads a directive list. Text without a single valid directive (the empty
// text included) gives a filter that shows errors only.
ParsedLogFilter parse_log_filter(std::string_view text_of_filter);

struct LogSetup {
  LogFilter filter;
  std::vector<std::string> warnings;
  bool colour;
};

// What init_logging derives from the raw values of ZORV_TOOLBOX_LOG and
// ZORV_TOOLBOX_LOG_STYLE (absent when unset) and whether standard error is a
// terminal.
LogSetup configure_logging(const std::optional<std::string>& directives,
                           const std::optional<std::string>& style, bool stderr_is_terminal);

// One record as one line:
// "[2026-01-05T09:30:12Z INFO  target] message\n", later lines of the
// message indented by 4 spaces; with `colour` the level and the brackets
// carry terminal colour codes.
std::string format_record(const log::Record& record, std::chrono::system_clock::time_point now,
                          bool colour);

// A sink that drops records whose message fails the filter's regex and
// hands the others to `out`, one line each.
log::Sink make_stream_sink(std::shared_ptr<const LogFilter> filter, bool colour, StreamWriter& out);

// How much log the parent may leave unread before records are dropped,
// and the record that then says how many were.
inline constexpr std::size_t LOG_QUEUE_BYTES = 1024 * 1024;
std::string dropped_records_line(std::uint64_t dropped, bool colour);
StreamWriter::Options log_stream_options(bool colour);

// Reads the environment, prints the filter's warnings to standard error and
// installs the process's filter and sink. Call once, before anything is
// logged. Returns standard error's writer, which lives as long as the
// process.
StreamWriter& init_logging();

}  // namespace zorv::toolbox
