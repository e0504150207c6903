/*
 * Tests the log filter parser, the setup taken from the environment, the line formatter and the
 * stream sink, mostly through tables of inputs and expected results. parse_log_filter turns
 * comma-separated directives, optionally followed by '/regex', into a LogFilter plus a list of
 * warnings. allows() then decides by level and target, and message_passes() by message text.
 * configure_logging chooses the filter and the colour from a log value, a style value and whether
 * output is a terminal. format_record lays one record out as text, and make_stream_sink joins
 * filter and formatter to write to a StreamWriter.
 */
#include "logging.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace zorv::toolbox {
namespace {

using log::Level;

// One expectation: whether a record at `level` from `target` gets through the filter.
struct Check {
  Level level;
  std::string target;
  bool shown;
};

std::string level_text(Level l) { return std::string(log::level_name(l)); }

// Each check is a separate EXPECT, so one wrong expectation does not hide the others; the message
// names the level and target that failed.
void expect_checks(const LogFilter& filter, const std::vector<Check>& checks) {
  for (const auto& c : checks) {
    EXPECT_EQ(filter.allows(c.level, c.target), c.shown) << level_text(c.level) << " " << c.target;
  }
}

TEST(LogFilter, DirectivesSelectByLongestTargetPrefix) {
  struct Case {
    std::string filter_text;
    std::vector<Check> checks;
  };
  // Worked case: with "zorv_toolbox=trace,zorv_toolbox::supervisor=error", a Warn from
  // zorv_toolbox::supervisor matches both targets. The longer one sets error, so the record is
  // hidden. A record from zorv_toolbox::entry matches only the shorter target and gets trace.
  const std::vector<Case> cases = {
      // No valid directive at all: errors only.
      {"", {{Level::Error, "zorv_toolbox::entry", true}, {Level::Warn, "zorv_toolbox::entry", false}}},
      {" , ,", {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
      {"info",
       {{Level::Error, "any", true}, {Level::Info, "zorv_toolbox::supervisor", true},
        {Level::Debug, "zorv_toolbox::supervisor", false}}},
      {"DeBuG", {{Level::Debug, "x", true}, {Level::Trace, "x", false}}},
      {"off", {{Level::Error, "x", false}}},
      // A target alone: every level of it, nothing of the others.
      {"zorv_toolbox::control",
       {{Level::Trace, "zorv_toolbox::control", true}, {Level::Error, "zorv_toolbox::entry", false}}},
      {"zorv_toolbox::control=debug",
       {{Level::Debug, "zorv_toolbox::control", true}, {Level::Trace, "zorv_toolbox::control", false},
        {Level::Debug, "zorv_toolbox::control::reader", true},
        {Level::Error, "zorv_toolbox::supervisor", false}}},
      {"warn,zorv_toolbox::control=debug",
       {{Level::Debug, "zorv_toolbox::control", true}, {Level::Warn, "zorv_toolbox::supervisor", true},
        {Level::Info, "zorv_toolbox::supervisor", false}}},
      // A plain string prefix, not a module boundary.
      {"zorv_toolbox=info",
       {{Level::Info, "zorv_toolbox_ops::operations::output", true}, {Level::Info, "zorv", false}}},
      // Longest prefix wins, whatever the order it was written in.
      {"zorv_toolbox=trace,zorv_toolbox::supervisor=error",
       {{Level::Warn, "zorv_toolbox::supervisor", false}, {Level::Error, "zorv_toolbox::supervisor", true},
        {Level::Trace, "zorv_toolbox::entry", true}}},
      {"zorv_toolbox::supervisor=error,zorv_toolbox=trace",
       {{Level::Warn, "zorv_toolbox::supervisor", false}, {Level::Trace, "zorv_toolbox::entry", true}}},
      {"zorv_toolbox=off,info",
       {{Level::Error, "zorv_toolbox::entry", false}, {Level::Info, "other", true}}},
      // Of two equally long targets the later counts.
      {"info,error", {{Level::Warn, "x", false}, {Level::Error, "x", true}}},
      {"a=debug,a=error", {{Level::Warn, "a", false}}},
      // Spaces around directives and levels are ignored; "target=" is every level.
      {" info , zorv_toolbox::entry= Trace ", {{Level::Trace, "zorv_toolbox::entry", true}}},
      {"zorv_toolbox::entry=", {{Level::Trace, "zorv_toolbox::entry", true}, {Level::Error, "y", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filter [" + c.filter_text + "]");
    auto parsed = parse_log_filter(c.filter_text);
    // Every text in this table is valid, so none may warn; none contains '/', so none sets a
    // message regex.
    EXPECT_TRUE(parsed.warnings.empty());
    EXPECT_FALSE(parsed.filter.has_message_regex());
    expect_checks(parsed.filter, c.checks);
  }
}

TEST(LogFilter, InvalidDirectivesWarnAndAreSkipped) {
  struct Case {
    std::string filter_text;
    std::vector<std::string> warnings;
    std::vector<Check> checks;
  };
  // The warning quotes only the level when a directive splits into one target and a bad level
  // ('verbose'), but the whole directive when it cannot be split ('a=b=c'). Valid directives
  // beside a bad one still apply, and with none left the filter falls back to errors only. A text
  // with two '/'s is rejected whole, leaving errors only as well.
  const std::vector<Case> cases = {
      {"info,zorv_toolbox::control=verbose",
       {"invalid logging spec 'verbose'"},
       {{Level::Info, "zorv_toolbox::control", true}, {Level::Debug, "zorv_toolbox::control", false}}},
      {"a=b=c", {"invalid logging spec 'a=b=c'"}, {{Level::Error, "a", true}, {Level::Warn, "a", false}}},
      {"x=loud,y=LOUDER",
       {"invalid logging spec 'loud'", "invalid logging spec 'LOUDER'"},
       {{Level::Warn, "x", false}, {Level::Error, "x", true}}},
      {"info/a/b",
       {"invalid logging spec 'info/a/b' (too many '/'s)"},
       {{Level::Info, "x", false}, {Level::Error, "x", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("filter [" + c.filter_text + "]");
    auto parsed = parse_log_filter(c.filter_text);
    // Compared as a whole vector, so the warnings must come in the order the directives were
    // written.
    EXPECT_EQ(parsed.warnings, c.warnings);
    expect_checks(parsed.filter, c.checks);
  }
}

TEST(LogFilter, RegexKeepsOnlyMatchingMessages) {
  // The regex is searched inside the message, not matched against all of it, and case counts.
  // "Reconnect ok after=2s" passes because it contains "connect ok". "Connection closed" has no
  // lowercase "conn" and no "ok" or "done", so it fails.
  auto parsed = parse_log_filter("zorv_toolbox=debug/conn.*(ok|done)");
  ASSERT_TRUE(parsed.warnings.empty());
  ASSERT_TRUE(parsed.filter.has_message_regex());
  EXPECT_TRUE(parsed.filter.allows(Level::Debug, "zorv_toolbox::connection"));
  EXPECT_TRUE(parsed.filter.message_passes("Reconnect ok after=2s"));
  EXPECT_TRUE(parsed.filter.message_passes("connect done"));
  EXPECT_FALSE(parsed.filter.message_passes("Connection closed"));

  // A regex with no directive before it: errors only, still filtered.
  auto bare = parse_log_filter("/boom");
  // With nothing before the '/', the errors-only default holds and the regex still applies: "fine"
  // lacks "boom", so it fails.
  EXPECT_TRUE(bare.warnings.empty());
  EXPECT_TRUE(bare.filter.allows(Level::Error, "x"));
  EXPECT_FALSE(bare.filter.allows(Level::Warn, "x"));
  EXPECT_FALSE(bare.filter.message_passes("fine"));

  // An expression that does not compile is dropped; the directives stay.
  auto broken = parse_log_filter("debug/(unclosed");
  // One warning, with the regex library's reason appended after the prefix, which is why the size
  // must exceed the prefix alone. Without a regex, every message passes.
  ASSERT_EQ(broken.warnings.size(), 1u);
  EXPECT_TRUE(broken.warnings[0].starts_with("invalid regex filter - ")) << broken.warnings[0];
  EXPECT_GT(broken.warnings[0].size(), std::string("invalid regex filter - ").size());
  EXPECT_FALSE(broken.filter.has_message_regex());
  EXPECT_TRUE(broken.filter.allows(Level::Debug, "x"));
  EXPECT_TRUE(broken.filter.message_passes("anything"));
}

TEST(LogSetup, EnvironmentValuesAndStyle) {
  // Unset or not UTF-8: info, without a warning. Empty: errors only.
  for (const auto& unusable : {std::optional<std::string>(), std::optional<std::string>("info\xff")}) {
    auto setup = configure_logging(unusable, std::nullopt, false);
    EXPECT_TRUE(setup.warnings.empty());
    EXPECT_TRUE(setup.filter.allows(Level::Info, "zorv_toolbox::entry"));
    EXPECT_FALSE(setup.filter.allows(Level::Debug, "zorv_toolbox::entry"));
  }
  // An empty value is a filter text with no directive, which gives errors only, as
  // parse_log_filter("") does.
  auto empty = configure_logging(std::string(), std::nullopt, false);
  EXPECT_TRUE(empty.filter.allows(Level::Error, "zorv_toolbox::entry"));
  EXPECT_FALSE(empty.filter.allows(Level::Warn, "zorv_toolbox::entry"));

  struct StyleCase {
    std::optional<std::string> style;
    bool terminal;
    bool colour;
  };
  // With a pipe, "Always" gives no colour, so the style match is case-sensitive. Unset, "auto" and
  // empty follow the terminal flag, while "always" and "never" override it.
  for (const auto& c : std::vector<StyleCase>{{std::nullopt, false, false},
                                              {std::nullopt, true, true},
                                              {"always", false, true},
                                              {"never", true, false},
                                              {"auto", true, true},
                                              {"Always", false, false},
                                              {"", true, true}}) {
    SCOPED_TRACE(c.style.value_or("<unset>") + (c.terminal ? " on a terminal" : " to a pipe"));
    EXPECT_EQ(configure_logging(std::nullopt, c.style, c.terminal).colour, c.colour);
  }
}

// A whole number of seconds after the epoch plus some milliseconds, so the tests can show that the
// fraction is dropped.
std::chrono::system_clock::time_point at(std::time_t seconds, int millis) {
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::milliseconds(millis);
}

constexpr std::time_t k20260105T093012 = 1767605412;

TEST(LogFormat, LineLayout) {
  struct Case {
    Level level;
    std::string target, message, line;
  };
  // The level is padded to five characters, so INFO, WARN and the rest line up. Each line after a
  // line feed in the message is indented by four spaces. An empty message still ends with a line
  // feed, and a trailing line feed in the message gives an indented empty last line.
  const std::vector<Case> cases = {
      {Level::Info, "zorv_toolbox::entry", "Shutdown signal received (SIGTERM)",
       "[2026-01-05T09:30:12Z INFO  zorv_toolbox::entry] Shutdown signal received (SIGTERM)\n"},
      {Level::Warn, "t", "m", "[2026-01-05T09:30:12Z WARN  t] m\n"},
      {Level::Error, "t", "m", "[2026-01-05T09:30:12Z ERROR t] m\n"},
      {Level::Debug, "t", "m", "[2026-01-05T09:30:12Z DEBUG t] m\n"},
      {Level::Trace, "t", "m", "[2026-01-05T09:30:12Z TRACE t] m\n"},
      {Level::Info, "t", "", "[2026-01-05T09:30:12Z INFO  t] \n"},
      {Level::Info, "t", "first\nsecond\n\nfourth",
       "[2026-01-05T09:30:12Z INFO  t] first\n    second\n    \n    fourth\n"},
      {Level::Info, "t", "ends\n", "[2026-01-05T09:30:12Z INFO  t] ends\n    \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The fraction of the second is cut, not rounded.
    EXPECT_EQ(format_record({c.level, c.target, c.message}, at(k20260105T093012, 999), false), c.line);
  }
  // The epoch itself, with no milliseconds, checks that the timestamp fields are zero-padded.
  EXPECT_EQ(format_record({Level::Info, "t", "m"}, at(0, 0), false),
            "[1970-01-01T00:00:00Z INFO  t] m\n");
}

TEST(LogFormat, ColourWrapsOnlyLevelAndBrackets) {
  const log::Record record{Level::Warn, "zorv_toolbox::supervisor", "Parked cause=auth_failed\nnext"};
  const auto when = at(k20260105T093012, 0);
  const std::string plain = format_record(record, when, false);
  const std::string coloured = format_record(record, when, true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  ASSERT_NE(coloured, plain);
  // Removing every ANSI escape from the coloured line must give back the plain line exactly, so
  // colouring adds bytes but changes none.
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
  EXPECT_NE(coloured.find("WARN "), std::string::npos);
  // Timestamp, target and message stay uncoloured.
  EXPECT_NE(coloured.find("2026-01-05T09:30:12Z "), std::string::npos);
  // An escape follows the target directly, so the colour starts only at the closing bracket and
  // the target itself stays plain.
  EXPECT_NE(coloured.find(" zorv_toolbox::supervisor\x1b"), std::string::npos);
  EXPECT_TRUE(coloured.ends_with(" Parked cause=auth_failed\n    next\n"));
}

// read() returns 0 only once every write end of the pipe is closed; the caller closes fds[1]
// first, so this loop ends.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(LogSink, WritesWholeLinesThatPassTheMessageRegex) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StreamWriter out(fds[1], log_stream_options(false));
    // "trace/keep" lets every level of every target through, so only the regex decides: "drop
    // this" is cut and "keep\nthat" passes.
    auto filter = std::make_shared<const LogFilter>(parse_log_filter("trace/keep").filter);
    auto sink = make_stream_sink(filter, false, out);
    sink({Level::Info, "zorv_toolbox::entry", "keep this"});
    sink({Level::Info, "zorv_toolbox::entry", "drop this"});
    sink({Level::Error, "zorv_toolbox::control", "keep\nthat"});
    // Everything must be written before the pipe is closed and read, or read_all would see only
    // part of the output.
    EXPECT_TRUE(out.flush_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  }
  ::close(fds[1]);
  const std::string out = read_all(fds[0]);
  ::close(fds[0]);
  // The timestamp varies, so only its shape is checked. regex_match requires the whole output to
  // be exactly these two lines.
  const std::regex layout(
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ INFO  zorv_toolbox::entry\\] keep this\n"
      "\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ ERROR zorv_toolbox::control\\] keep\n    that\n");
  EXPECT_TRUE(std::regex_match(out, layout)) << out;
}

// EXPECT_EXIT runs the block in a child process, so setenv and the sink that init_logging installs
// stay out of the other tests. The invalid level is warned about before any record. For
// zorv_toolbox::control only 'info' is left, so the Debug record is hidden. std::_Exit skips
// destructors, so the flush just before it is what gets the record out.
TEST(LoggingDeathTest, InitLoggingWarnsThenFiltersStandardError) {
  EXPECT_EXIT(
      {
        ::setenv("ZORV_TOOLBOX_LOG", "info,zorv_toolbox::control=verbose", 1);
        ::setenv("ZORV_TOOLBOX_LOG_STYLE", "never", 1);
        StreamWriter& err = init_logging();
        ZORV_LOG(Level::Debug, "zorv_toolbox::control", "hidden");
        ZORV_LOG(Level::Info, "zorv_toolbox::control", "shown");
        err.flush_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "^warning: invalid logging spec 'verbose', ignoring it\n"
      "\\[[0-9T:-]+Z INFO  zorv_toolbox::control\\] shown\n$");
}

}  // namespace
}  // namespace zorv::toolbox
