#pragma once
// The translator under LineRegex: parses a pattern of the dialect, refuses
// what the dialect refuses, and writes an equivalent pattern in the syntax of
// the engine underneath, under line semantics (nothing can match "\n"; "^",
// "$", \A and \z anchor at line edges; the engine runs in multi-line mode).
// Case-insensitivity and every class are resolved here, so the engine runs
// case-sensitively on explicit code point ranges.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zorv::search {

struct Translation {
  std::string engine_pattern;
  // Bytes every match contains (the prefilter's needle); empty when none.
  std::string required_literal;
  // The literal's ASCII letters (written in lower case) match either case.
  bool literal_ignores_ascii_case = false;
  // The pattern matches exactly where `required_literal` occurs.
  bool pure_literal = false;
};

// Patterns nest at most this deep (groups, repetitions, alternations,
// concatenations and classes).
inline constexpr int kRegexNestLimit = 250;

Result<Translation, std::string> translate_pattern(std::string_view pattern, bool ignore_case);

}  // namespace zorv::search
