#pragma once
// The glob language of ignore files and of search overrides. It differs
// from the name patterns of fs.list and fs.glob (tree/glob_pattern.hpp):
//
//   ?  *       one byte / a run of bytes, never "/"
//   **/x       "x" at any depth, the top included
//   x/**       everything below "x", not "x" itself
//   x/**/y     zero or more whole components between "x" and "y"
//   **         anywhere else the same as "*"
//   [a-z] [!a] [^a]   classes; a negated class never matches "/"
//   {a,b}      alternatives, not nested
//   \c         "c" taken literally
//
// Matching works on bytes: a path need not be UTF-8, and "?" takes one
// byte of a multi-byte character. Matching is case-sensitive.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zorv::search {

struct GlobSyntax {
  // An unclosed "[" is an ordinary character instead of an error (as in
  // ignore files, where one bad line must not cost the others).
  bool allow_unclosed_class = false;
};

// One parsed glob.
class GitGlob {
 public:
  // Error text: "error parsing glob '{glob}': {reason}", for example
  // "error parsing glob '[z-a]': invalid range; 'z' > 'a'".
  static Result<GitGlob, std::string> parse(std::string_view glob, GlobSyntax syntax = {});

  const std::string& source() const { return source_; }

  enum class Strategy : uint8_t {
    Literal,   // the whole path equals `literal`
    Basename,  // the last component equals `literal`
    Extension, // the last component ends with `literal` (".rs"), taken from its last "."
    Suffix,    // the last component ends with `literal`
    Prefix,    // the last component starts with `literal`
    Regex,     // anything else
  };
  Strategy strategy() const { return strategy_; }
  const std::string& literal() const { return literal_; }
  // The equivalent regular expression over bytes (RE2 syntax, Latin-1),
  // without anchors: it must match the whole path.
  const std::string& regex() const { return regex_; }

 private:
  std::string source_;
  Strategy strategy_ = Strategy::Regex;
  std::string literal_;
  std::string regex_;
};

// Many globs matched together: which of them match a path, in one pass
// over the hash tables and one run of a combined automaton.
class GlobSet {
 public:
  GlobSet();
  // A glob whose expression the automaton refuses gives that text.
  static Result<GlobSet, std::string> build(const std::vector<GitGlob>& globs);
  GlobSet(GlobSet&&) noexcept;
  GlobSet& operator=(GlobSet&&) noexcept;
  ~GlobSet();

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // Appends the indices of the globs that match `path`, ascending.
  void matches(std::string_view path, std::vector<uint32_t>& out) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t count_ = 0;
};

}  // namespace zorv::search
