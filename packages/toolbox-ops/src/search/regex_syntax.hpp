#pragma once
// The translator under LineRegex: parses a pattern of the dialect, refuses
// what the dialect refuses, and writes an equivalent pattern in the syntax of
// the engine underneath, under line semantics (nothing can match "\n"; "^",
// "$", \A and \z anchor at line edges; the engine runs in multi-line mode).
// Case-insensitivity and every class are resolved here, so the engine runs
// case-sensitively on explicit code point ranges.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zorv::search {

// Decides one line exactly where the engine cannot: a small automaton of
// the pattern with the Unicode word boundary of the dialect.
class LineVerifier {
 public:
  virtual ~LineVerifier() = default;
  // None when `stop`, asked every so many characters of a long line, gave
  // the line up.
  virtual std::optional<bool> matches(std::string_view line, const std::function<bool()>* stop) const = 0;
};

struct Translation {
  std::string engine_pattern;
  // Only for a pattern with a Unicode word boundary (\b, \B), which the
  // engine knows for ASCII alone: the engine's pattern with those
  // boundaries left out, whose matches include every true match, and the
  // verifier that decides a line holding a byte beyond ASCII (on a line of
  // ASCII alone `engine_pattern` is exact).
  std::string relaxed_pattern;
  std::shared_ptr<const LineVerifier> verifier;
  // The start or end of a word (\<, \>, \b{start}, ...): the engine cannot
  // tell them from a plain boundary, so the verifier decides every line.
  bool verify_every_line = false;
  // Bytes every match contains (the prefilter's needle); empty when none.
  std::string required_literal;
  // The literal's ASCII letters (written in lower case) match either case.
  bool literal_ignores_ascii_case = false;
  // The pattern matches exactly where `required_literal` occurs.
  bool pure_literal = false;
  // How many bytes past a position a search must see to tell whether a
  // match starts there, for whether a line holds a match: kUnboundedMatch
  // when a repetition without an upper bound inside the pattern lets a
  // match reach any length.
  uint64_t window_reach = 0;
  // The characters the pattern spells out with its counted repetitions
  // unrolled (a set of alternatives counting as its largest): the engine's
  // work on one byte of a line can grow with it.
  uint64_t positions = 0;
};

inline constexpr uint64_t kUnboundedMatch = UINT64_MAX;

// Patterns spelling out more characters than this are refused: the engine
// may need a state for each of them at every point of a line, each holding
// as many, so the work before it settles grows with the square of it and
// would hold a search thread for minutes.
inline constexpr uint64_t kMaxPatternPositions = 2500;

// Patterns nest at most this deep (groups, repetitions, alternations,
// concatenations and classes).
inline constexpr int kRegexNestLimit = 250;

Result<Translation, std::string> translate_pattern(std::string_view pattern, bool ignore_case);

}  // namespace zorv::search
