#include "search/classic_glob.hpp"

#include "text/text.hpp"

namespace zorv::search {

std::string invalid_glob_pattern(std::string_view pattern, const PatternError& error) {
  return "invalid glob pattern " + text::debug_quote(pattern) + ": " + error.text();
}

Result<NamePattern, ops::OperationError> NamePattern::compile(std::string_view pattern) {
  auto compiled = tree::GlobPattern::compile(pattern);
  if (!compiled) {
    return Err(ops::OperationError{ops::ErrorCode::InvalidInput, invalid_glob_pattern(pattern, compiled.error())});
  }
  return NamePattern(std::move(compiled).value());
}

size_t char_count(std::string_view text) { return tree::to_scalars(text).size(); }

Result<PathPattern, PatternError> PathPattern::compile(std::string_view pattern, size_t prefix_chars) {
  auto whole = tree::GlobPattern::compile(pattern);
  if (!whole) return Err(PatternError{prefix_chars + whole.error().pos, whole.error().msg});

  PathPattern out;
  out.require_dir = pattern.empty() || pattern.back() == '/';
  // Split like a path: every "/" ends a piece, and a last empty piece (after
  // a trailing "/") is no piece at all.
  size_t start = 0;
  while (start < pattern.size()) {
    size_t end = pattern.find('/', start);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view piece = pattern.substr(start, end - start);
    // A piece can fail where the whole did not: a class holding "/" is cut
    // in two. The position still counts in the whole text.
    auto compiled = tree::GlobPattern::compile(piece);
    if (!compiled) {
      return Err(PatternError{prefix_chars + char_count(pattern.substr(0, start)) + compiled.error().pos,
                              compiled.error().msg});
    }
    PathComponent c{std::move(compiled).value()};
    c.literal = c.pattern.literal();
    c.recursive = c.pattern.is_recursive();
    out.components.push_back(std::move(c));
    start = end + 1;
  }
  return out;
}

}  // namespace zorv::search
