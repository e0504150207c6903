#pragma once
// The pattern dialect of fs.grep, matched line by line.
//
// Patterns are written in the syntax the agent already knows from the
// common Unicode-aware engines: Unicode classes (\w, \d, \s, \p{...}),
// named groups, class set operations (&&, --, ~~), flags such as (?i) and
// (?x); lookaround, backreferences and the other constructs that need
// backtracking are refused, so every search runs in linear time.
//
// A match never spans a line break: a pattern can never match "\n", and "^",
// "$", \A and \z anchor at the edges of each line. The empty pattern matches
// every line.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zorv::search {

class LineRegex {
 public:
  // The error is the engine's description of what is wrong with the pattern.
  static Result<LineRegex, std::string> compile(std::string_view pattern, bool ignore_case);

  // Asked between the windows of a long text: true gives up the search.
  using Stop = std::function<bool()>;

  // `text` holds whole lines, the last one possibly without its "\n".
  // Returns the offset of a position inside the first line at or after
  // `from` (a line start) that holds a match, or npos. The empty "line"
  // after a final "\n" is not a line. A long text is handed to the engine
  // a window at a time when the pattern's matches are short enough to fit,
  // with a look at `stop` between windows: `stopped` when it said so.
  size_t find(std::string_view text, size_t from, const Stop* stop = nullptr) const;

  // Whether `line` (without its terminator) holds a match; none when
  // `stop` gave the search up.
  std::optional<bool> is_match(std::string_view line, const Stop* stop) const;
  bool is_match(std::string_view line) const { return *is_match(line, nullptr); }

  // The literal every match contains, empty when none was found; exposed for
  // tests of the prefilter.
  const std::string& required_literal() const;
  // The pattern as handed to the engine, for tests and diagnostics.
  const std::string& engine_pattern() const;

  static constexpr size_t npos = std::string_view::npos;
  static constexpr size_t stopped = npos - 1;

  struct Impl;

 private:
  explicit LineRegex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace zorv::search
