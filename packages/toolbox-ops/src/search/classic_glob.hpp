#pragma once
// The classic glob dialect as the search operations use it: fs.list and
// fs.search match it against entry names, fs.glob expands it into paths
// below a directory. The language itself (no escapes, no braces, "*" and "?"
// crossing "/" and a leading ".", "**" only as a whole component, errors
// with a character position) is the one of exclude patterns, so one
// compiler serves both: tree::GlobPattern.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/error.hpp"
#include "tree/glob_pattern.hpp"
#include "util/result.hpp"

namespace zorv::search {

using tree::PatternError;

// "invalid glob pattern {pattern}: {error}", the pattern quoted as a debug
// view shows a string.
std::string invalid_glob_pattern(std::string_view pattern, const PatternError& error);

// A pattern matched against one entry name at a time.
class NamePattern {
 public:
  // The error is "invalid_input" with the text of invalid_glob_pattern.
  static Result<NamePattern, ops::OperationError> compile(std::string_view pattern);

  // Whether the name matches. `raw_name` is the name's bytes; invalid UTF-8
  // is read as U+FFFD, so such a name can still match a wildcard.
  bool matches(std::string_view raw_name) const { return pattern_.matches(raw_name); }

 private:
  explicit NamePattern(tree::GlobPattern p) : pattern_(std::move(p)) {}
  tree::GlobPattern pattern_;
};

// One "/"-separated piece of a path pattern.
struct PathComponent {
  tree::GlobPattern pattern;
  // The name itself when the piece has no wildcard and no class: looked up
  // directly instead of matched against a listing.
  std::optional<std::string> literal = std::nullopt;
  bool recursive = false;  // the piece is "**"
};

// A pattern matched against whole paths below a directory, one component
// at a time.
struct PathPattern {
  std::vector<PathComponent> components;  // empty pieces kept, a trailing one dropped
  bool require_dir = false;               // the pattern ends with "/" or is empty

  // `prefix_chars` is the number of characters that precede the pattern in
  // the text an error position counts in (the search directory and its
  // "/"), so that positions point into that whole text.
  static Result<PathPattern, PatternError> compile(std::string_view pattern, size_t prefix_chars);
};

// The number of Unicode scalar values of the text read as UTF-8 with
// invalid sequences replaced.
size_t char_count(std::string_view text);

}  // namespace zorv::search
