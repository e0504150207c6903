/*
 * Builds the process's log filter from the environment and routes records through it to standard
 * error. parse_log_filter splits the text at '/' into a comma list of directives and an optional
 * RE2 regex. LogFilter sorts the directives so that allows can scan from the back for the longest
 * matching prefix, and keeps the highest level to reject records early. configure_logging chooses
 * the text and the colour. init_logging creates standard error's writer, prints the parse
 * warnings, and installs two parts: a predicate that applies the level directives, and a sink that
 * applies the regex and formats the line.
 */
#include "logging.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "text/text.hpp"

namespace zorv::toolbox {

namespace {

constexpr std::string_view kSpecVariable = "ZORV_TOOLBOX_LOG";
// The style variable: "always", "never", anything else automatic.
constexpr std::string_view kStyleVariable = "ZORV_TOOLBOX_LOG_STYLE";

// Compares ASCII letters without regard to case and needs the same length, so "WARN" matches but
// "warning" does not. An unknown name gives nullopt, which the parser reads as a target when the
// word is bare and as a warning after '='.
std::optional<LevelFilter> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"off", LevelFilter::Off},     {"error", LevelFilter::Error}, {"warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"trace", LevelFilter::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (s.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      char c = s[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// The C locale's white-space set, tested without consulting the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Always returns at least one part: "a,,b" gives "a", "", "b" and the empty text gives one empty
// part, so halves[0] below always exists.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// An untargeted directive counts as length 0, so it sorts first and is reached last in allows,
// acting as the fallback.
size_t target_length(const LogDirective& d) { return d.target ? d.target->size() : 0; }

std::optional<std::string> read_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

LogFilter::LogFilter(std::vector<LogDirective> directives,
                     std::shared_ptr<const re2::RE2> message_regex)
    : directives_(std::move(directives)), regex_(std::move(message_regex)) {
  // Longest match is found by scanning from the back; the stable sort keeps
  // the later of two equally long targets behind the earlier, so it wins.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const LogDirective& a, const LogDirective& b) {
                     return target_length(a) < target_length(b);
                   });
  // max_level_ starts at Off and rises to the highest directive level; allows refuses anything
  // above it without scanning.
  for (const auto& d : directives_) max_level_ = std::max(max_level_, d.level);
}

bool LogFilter::allows(log::Level level, std::string_view target) const {
  const int wanted = static_cast<int>(level);
  if (wanted > static_cast<int>(max_level_)) return false;
  // Example: with directives "info" and "zorv_toolbox=debug", a Debug record from
  // "zorv_toolbox::control" meets the longer targeted one first and passes; from "other" only
  // "info" applies and it is refused. The match is a plain byte prefix with no boundary check.
  for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
    if (it->target && !target.starts_with(*it->target)) continue;
    return wanted <= static_cast<int>(it->level);
  }
  return false;
}

bool LogFilter::message_passes(std::string_view message) const {
  // PartialMatch accepts a match anywhere in the message, not only the whole of it.
  return !regex_ || RE2::PartialMatch(message, *regex_);
}

ParsedLogFilter parse_log_filter(std::string_view text_of_filter) {
  std::vector<LogDirective> directives;
  std::vector<std::string> warnings;
  std::shared_ptr<const re2::RE2> regex;

  // "info,foo=debug/timeout" gives "info,foo=debug" and the regex "timeout". A second '/' rejects
  // the whole text, regex included, which leaves the errors-only default.
  const auto halves = split(text_of_filter, '/');
  if (halves.size() > 2) {
    warnings.push_back("invalid logging spec '" + std::string(text_of_filter) + "' (too many '/'s)");
  } else {
    for (std::string_view raw : split(halves[0], ',')) {
      const std::string_view d = trim(raw);
      // Empty entries from ",," or a trailing comma are skipped without a warning.
      if (d.empty()) continue;
      const auto parts = split(d, '=');
      if (parts.size() == 1) {
        // A bare word is a level for every target if it names one, else a
        // target shown at every level.
        if (auto level = parse_level(parts[0])) {
          directives.push_back({std::nullopt, *level});
        } else {
          directives.push_back({std::string(parts[0]), LevelFilter::Trace});
        }
      } else if (parts.size() == 2) {
        const std::string_view level_text = trim(parts[1]);
        // "foo=" shows foo at every level, the same as the bare word "foo".
        if (level_text.empty()) {
          directives.push_back({std::string(parts[0]), LevelFilter::Trace});
        } else if (auto level = parse_level(level_text)) {
          directives.push_back({std::string(parts[0]), *level});
        } else {
          // Only this entry is dropped; the valid directives around it are kept.
          warnings.push_back("invalid logging spec '" + std::string(level_text) + "'");
        }
      } else {
        warnings.push_back("invalid logging spec '" + std::string(d) + "'");
      }
    }
    if (halves.size() == 2) {
      re2::RE2::Options options;
      // The compile error goes into the warnings instead of RE2's own logging.
      options.set_log_errors(false);
      auto compiled = std::make_shared<const re2::RE2>(re2::StringPiece(halves[1].data(), halves[1].size()),
                                                       options);
      if (compiled->ok()) {
        regex = std::move(compiled);
      } else {
        warnings.push_back("invalid regex filter - " + compiled->error());
      }
    }
  }

  if (directives.empty()) directives.push_back({std::nullopt, LevelFilter::Error});
  return ParsedLogFilter{LogFilter(std::move(directives), std::move(regex)), std::move(warnings)};
}

LogSetup configure_logging(const std::optional<std::string>& directives,
                           const std::optional<std::string>& style, bool stderr_is_terminal) {
  // A variable that is set but not UTF-8 counts as unset and gives "info". A set but empty
  // variable gives the errors-only default instead.
  const bool usable = directives && text::is_valid_utf8(*directives);
  ParsedLogFilter parsed = parse_log_filter(usable ? std::string_view(*directives) : "info");
  bool colour = stderr_is_terminal;
  // "always" and "never" override the terminal test; any other value keeps it.
  if (style && *style == "always") colour = true;
  if (style && *style == "never") colour = false;
  return LogSetup{std::move(parsed.filter), std::move(parsed.warnings), colour};
}

std::string format_record(const log::Record& record, std::chrono::system_clock::time_point now,
                          bool colour) {
  // Flooring to whole seconds leaves no fraction in the stamp. gmtime_r gives UTC, which matches
  // the 'Z' suffix.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);

  std::string level(log::level_name(record.level));
  // Pads shorter names, so "INFO" becomes "INFO " and the targets line up.
  level.resize(5, ' ');

  constexpr std::string_view kReset = "\x1b[0m";
  constexpr std::string_view kBracket = "\x1b[90m";
  std::string_view level_colour;
  switch (record.level) {
    case log::Level::Error: level_colour = "\x1b[31m"; break;
    case log::Level::Warn: level_colour = "\x1b[33m"; break;
    case log::Level::Info: level_colour = "\x1b[32m"; break;
    case log::Level::Debug: level_colour = "\x1b[34m"; break;
    case log::Level::Trace: level_colour = "\x1b[36m"; break;
  }

  std::string line;
  line.reserve(record.target.size() + record.message.size() + 48);
  // The colour code and the reset surround the text only when colour is on.
  auto styled = [&](std::string_view code, std::string_view s) {
    if (colour) line += code;
    line += s;
    if (colour) line += kReset;
  };
  styled(kBracket, "[");
  line += stamp;
  line += ' ';
  styled(level_colour, level);
  line += ' ';
  line += record.target;
  styled(kBracket, "]");
  line += ' ';
  // Each line feed in the message is followed by a 4-space indent. A message ending in '\n'
  // therefore leaves the indent just before the closing line feed.
  for (char c : record.message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

log::Sink make_stream_sink(std::shared_ptr<const LogFilter> filter, bool colour, StreamWriter& out) {
  return [filter = std::move(filter), colour, &out](const log::Record& record) {
    // Only the regex is checked here; the level check belongs to the predicate that init_logging
    // installs next to this sink.
    if (!filter->message_passes(record.message)) return;
    out.write(format_record(record, std::chrono::system_clock::now(), colour));
  };
}

std::string dropped_records_line(std::uint64_t dropped, bool colour) {
  const std::string message =
      "Log records dropped while standard error was not read count=" + std::to_string(dropped);
  // This record is built directly for the notice, so it passes through neither the level filter
  // nor the regex.
  return format_record(log::Record{log::Level::Warn, "zorv_toolbox::entry", message}, std::chrono::system_clock::now(),
                       colour);
}

StreamWriter::Options log_stream_options(bool colour) {
  StreamWriter::Options options;
  options.drop_above = LOG_QUEUE_BYTES;
  // The notice uses the same colour choice as the records around it.
  options.dropped_notice = [colour](std::uint64_t dropped) { return dropped_records_line(dropped, colour); };
  // A reader that has gone (SIGPIPE is ignored) or a full disk: the record
  // is lost, there is nowhere left to say so.
  return options;
}

StreamWriter& init_logging() {
  // The C library reads the time zone file (/etc/localtime, unless TZ says
  // otherwise) once, at its first time conversion, gmtime_r's included:
  // here, before any thread logs, rather than on whichever thread logs first
  // (the runtime's, which must never wait on a file system).
  tzset();
  LogSetup setup = configure_logging(read_env(kSpecVariable), read_env(kStyleVariable),
                                     ::isatty(STDERR_FILENO) == 1);
  // Never destroyed: a thread of its own may still be writing at exit.
  auto* out = new StreamWriter(STDERR_FILENO, log_stream_options(setup.colour));
  // The warnings are written straight to the writer before the sink is installed, so they appear
  // whatever the filter says.
  for (const auto& w : setup.warnings) out->write("warning: " + w + ", ignoring it\n");
  // Shared by the sink and the predicate; each closure holds its own reference, so the filter
  // lives as long as either of them.
  auto filter = std::make_shared<const LogFilter>(std::move(setup.filter));
  log::install(make_stream_sink(filter, setup.colour, *out),
               [filter](log::Level level, std::string_view target) {
                 return filter->allows(level, target);
               });
  return *out;
}

}  // namespace zorv::toolbox
