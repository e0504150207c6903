#pragma once
// The glob language of exclude patterns. It is not fnmatch(3) and not a
// shell glob: there is no backslash escape, "*", "?" and classes also match
// "/" and a leading ".", "**" is only allowed as a whole path component, and
// a malformed pattern is an error with a position rather than a literal.
//
//   ?        one character
//   *        any run of characters
//   **       any run of whole components ("**/b" also matches "b")
//   [abc]    one of; "]" right after "[" or "[!" is a member
//   [a-z]    a range of Unicode scalar values; "-" first or last is literal
//   [!abc]   none of
//
// Matching is case-sensitive and works on Unicode scalar values.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zorv::tree {

struct PatternError {
  size_t pos;  // index of the character (not byte) the error is reported at
  std::string_view msg;

  // "Pattern syntax error near position {pos}: {msg}"
  std::string text() const;
};

class GlobPattern {
 public:
  static Result<GlobPattern, PatternError> compile(std::string_view pattern);

  // Whether the whole of `text` (UTF-8) matches.
  bool matches(std::string_view text) const;
  bool matches(std::u32string_view text) const;

  const std::string& source() const { return source_; }

  // The text the pattern stands for when it holds no wildcard and no class:
  // such a pattern matches that text alone.
  std::optional<std::string> literal() const;
  // Whether it holds a "**".
  bool is_recursive() const;
  // Whether its first token is the literal character `c`.
  bool starts_with_literal(char32_t c) const;

 private:
  enum class Kind : uint8_t { Char, AnyChar, AnySequence, AnyRecursiveSequence, AnyWithin, AnyExcept };
  struct Token {
    Kind kind;
    char32_t c = 0;              // Char
    uint32_t first = 0, count = 0;  // AnyWithin / AnyExcept: ranges_[first, first + count)
  };
  struct Range {
    char32_t lo, hi;
  };
  enum class Outcome { Match, SubPatternDoesntMatch, EntirePatternDoesntMatch };

  Outcome match_from(bool follows_separator, const char32_t* it, const char32_t* end, size_t token) const;
  bool in_class(const Token& t, char32_t c) const;

  std::string source_;
  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
};

// The text as Unicode scalar values; invalid UTF-8 reads as U+FFFD.
std::u32string to_scalars(std::string_view utf8);

}  // namespace zorv::tree
