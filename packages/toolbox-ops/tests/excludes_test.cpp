/*
 * Tests the exclude glob language. Compiling reports a malformed pattern by character position and
 * reason. Matching covers `*`, `?`, classes and `**`, and must stay fast for many stars and within
 * a small stack for very long patterns. `is_excluded` tests a relative path against compiled
 * patterns, and `compile_excludes` drops invalid patterns with a logged warning.
 */
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tree/glob_pattern.hpp"
#include "tree/walk.hpp"

namespace zorv::tree {
namespace {

// One malformed pattern paired with the exact text its compile error must carry.
struct SyntaxCase {
  std::string pattern;
  std::string error;
};

// Every error reads "Pattern syntax error near position N: reason", so a case compares the whole
// string, position and reason together.
TEST(GlobPatternSyntax, RefusesMalformedPatternsWithPositionAndReason) {
  const std::string wild = "wildcards are either regular `*` or recursive `**`";
  const std::string rec = "recursive wildcards must form a single path component";
  const std::string range = "invalid range pattern";
  const SyntaxCase cases[] = {
      {"***", "Pattern syntax error near position 2: " + wild},
      {"a/****", "Pattern syntax error near position 4: " + wild},
      {"a**", "Pattern syntax error near position 0: " + rec},
      {"x/a**/y", "Pattern syntax error near position 2: " + rec},
      {"**a", "Pattern syntax error near position 2: " + rec},
      {"a/**b", "Pattern syntax error near position 4: " + rec},
      {"[a", "Pattern syntax error near position 0: " + range},
      {"ab[", "Pattern syntax error near position 2: " + range},
      {"[]", "Pattern syntax error near position 0: " + range},
      {"a[]", "Pattern syntax error near position 1: " + range},
      {"[!]", "Pattern syntax error near position 0: " + range},
      {"[!a", "Pattern syntax error near position 0: " + range},
      // "[!" searches for its "]" only after the first member.
      {"[!]a", "Pattern syntax error near position 0: " + range},
      // Positions count characters, not bytes.
      {"\xC3\xA9\xC3\xA9[x", "Pattern syntax error near position 2: " + range},
      // No backslash escape: the "[" is still an unclosed class.
      {"\\[a", "Pattern syntax error near position 1: " + range},
  };
  // SCOPED_TRACE labels any failure with the pattern. ASSERT_FALSE ends the test on an unexpected
  // success, so error() is only read after a failed compile.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.error);
  }
}

// Texts one pattern must match and texts it must not, each checked against the whole string.
struct MatchCase {
  std::string pattern;
  std::vector<std::string> match;
  std::vector<std::string> no_match;
};

TEST(GlobPatternMatch, FollowsTheExcludeLanguage) {
  const MatchCase cases[] = {
      // "*" spans "/" and a leading "."; it may match nothing.
      {"*.log", {"debug.log", ".log", "a/b.log"}, {"log", "a.log.gz", "A.LOG"}},
      {"*", {"", ".env", "a/b/c"}, {}},
      {"build/*", {"build/out.bin", "build/x/out.bin", "build/"}, {"build", "xbuild/a"}},
      {"?", {"a", "/", "\xC3\xA9"}, {"", "ab"}},
      {"??", {"ab"}, {"\xC3\xA9"}},
      {"a?c", {"abc", "a/c"}, {"ac", "abbc"}},
      {"*.LOG", {"x.LOG"}, {"x.log"}},
      // Classes: members, ranges, negation, "]" and "-" as members.
      {"[abc]", {"a", "c"}, {"d", "", "ab"}},
      {"[!abc]", {"d", "/", "."}, {"a", ""}},
      {"[]]", {"]"}, {"a"}},
      {"[]a]", {"]", "a"}, {"b"}},
      {"[!]]", {"a"}, {"]"}},
      {"[!]a]", {"b"}, {"]", "a"}},
      {"[a-c]", {"a", "b", "c"}, {"d", "-"}},
      {"[-a]", {"-", "a"}, {"b"}},
      {"[a-]", {"-", "a"}, {"b"}},
      {"[z-a]", {}, {"a", "m", "z"}},
      {"[a-c-e]", {"b", "-", "e"}, {"d"}},
      {"[\xCE\xB1-\xCF\x89]", {"\xCE\xB2"}, {"a", "\xC3\xA9"}},
      {"[!a-z]x", {"Ax", "/x"}, {"bx"}},
      // No escape character.
      {"\\*", {"\\", "\\abc"}, {"*", "abc"}},
      {"a[*]b", {"a*b"}, {"axb"}},
      // "**" spans whole components only.
      {"**", {"", "a", "a/b/c"}, {}},
      {"**/b", {"b", "a/b", "a/c/b"}, {"ab", "a/cb", "b/c"}},
      {"a/**", {"a/", "a/x", "a/x/y"}, {"a", "ab/x"}},
      {"a/**/b", {"a/b", "a/x/b", "a/x/y/b"}, {"a/xb", "ab", "a/b/c"}},
      {"**/**/c", {"c", "a/c", "a/b/c"}, {"ac"}},
      {"/**", {"/", "/a/b"}, {"a"}},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    // The streamed message is evaluated only when the assertion fails, so error() is read only on
    // a failed compile.
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error().text();
    for (const auto& s : c.match) EXPECT_TRUE(p->matches(s)) << c.pattern << " should match \"" << s << "\"";
    for (const auto& s : c.no_match) EXPECT_FALSE(p->matches(s)) << c.pattern << " should not match \"" << s << "\"";
  }
}

// Thirteen stars against 200 'a's with no 'b'. A matcher that retried every way of splitting the
// text among the stars would not finish within the one second allowed. Appending "b" checks that
// the fast path still finds a real match.
TEST(GlobPatternMatch, ManyStarsFailFast) {
  auto p = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(p.ok());
  const std::string text(200, 'a');
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->matches(text));
  EXPECT_TRUE(p->matches(text + "b"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

using zorv::testing::repeated;

// A generated pattern, its text and whether they should match.
struct StarCase {
  std::string pattern;
  std::string text;
  bool match;
};

// As many wildcards as the text has characters, each still waiting for its
// verdict when the last one is tried: matched on a small stack.
TEST(GlobPatternMatch, AsManyStarsAsTheTextHasCharactersOnASmallStack) {
  constexpr int kStars = 100000;
  const std::string stars = repeated("*a", kStars);
  const std::string recursive = repeated("a/**/", kStars / 2) + "a";
  const StarCase cases[] = {
      {stars, std::string(kStars, 'a'), true},
      {stars, std::string(kStars - 1, 'a'), false},
      {stars, std::string(kStars, 'a') + "b", false},
      {stars, repeated("a/", kStars), false},
      {recursive, repeated("a/", kStars / 2) + "a", true},
      {recursive, repeated("a/", kStars / 2) + "b", false},
  };
  // Results are collected inside the small-stack run and checked afterwards. An entry is -1 if the
  // pattern failed to compile, 1 for a match and 0 otherwise.
  std::vector<int> got;
  ASSERT_TRUE(zorv::testing::on_stack_of(zorv::testing::kSmallThreadStack, [&] {
    for (const auto& c : cases) {
      auto p = GlobPattern::compile(c.pattern);
      got.push_back(!p.ok() ? -1 : p->matches(c.text) ? 1 : 0);
    }
  }));
  // A size mismatch shows that the small-stack run ended before every case was tried.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].match ? 1 : 0) << "case " << i;
}

// compile_excludes skips a pattern that fails to compile and only logs a warning, so a shorter
// result is flagged here rather than silently dropping a test pattern.
std::vector<GlobPattern> compiled(const std::vector<std::string>& patterns) {
  auto out = compile_excludes(patterns);
  EXPECT_EQ(out.size(), patterns.size()) << "a test pattern did not compile";
  return out;
}

// Patterns, a path relative to the walked root, and the expected verdict.
struct ExcludeCase {
  std::vector<std::string> patterns;
  std::string rel;
  bool excluded;
};

TEST(IsExcluded, MatchesTheWholePathOrAnySingleComponent) {
  const ExcludeCase cases[] = {
      {{"node_modules", "*.log"}, "src/a.c", false},
      {{"node_modules", "*.log"}, "node_modules/x/y.js", true},
      {{"node_modules", "*.log"}, "logs/app.log", true},
      {{"node_modules", "*.log"}, "src/debug.log", true},
      {{"src"}, "src", true},
      {{"src"}, "lib/src/x.c", true},
      {{"src"}, "srcx/a", false},
      {{"a/b"}, "a/b", true},
      {{"a/b"}, "x/a/b", false},  // neither the whole path nor one component
      {{"b/*"}, "a/b/c", false},
      {{"*/c"}, "a/b/c", true},
      {{"?"}, "ab/cd/e", true},
      {{}, "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(is_excluded(compiled(c.patterns), c.rel), c.excluded);
  }
}

using testing::LogCapture;

// Valid patterns keep their input order and source text. Each rejected pattern yields one warning
// naming it and its compile error, in input order.
TEST(CompileExcludes, SkipsInvalidPatternsWithAWarningAndKeepsTheRest) {
  LogCapture logs;
  auto patterns = compile_excludes({"*.tmp", "[a", "a\"**", "src"});
  ASSERT_EQ(patterns.size(), 2u);
  EXPECT_EQ(patterns[0].source(), "*.tmp");
  EXPECT_EQ(patterns[1].source(), "src");
  EXPECT_TRUE(is_excluded(patterns, "x/y.tmp"));
  EXPECT_TRUE(is_excluded(patterns, "src/main.c"));
  EXPECT_EQ(logs.lines, (std::vector<std::string>{
                            "WARN zorv_toolbox_ops::transfer Ignoring invalid exclude pattern \"[a\": "
                            "Pattern syntax error near position 0: invalid range pattern",
                            "WARN zorv_toolbox_ops::transfer Ignoring invalid exclude pattern \"a\\\"**\": "
                            "Pattern syntax error near position 1: recursive wildcards must form a single path "
                            "component",
                        }));
  // An empty input gives an empty list, with nothing logged.
  EXPECT_TRUE(compile_excludes({}).empty());
}

}  // namespace
}  // namespace zorv::tree
