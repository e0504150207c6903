#include "search/classic_glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv::search {
namespace {

const std::string kWild = "wildcards are either regular `*` or recursive `**`";
const std::string kRec = "recursive wildcards must form a single path component";
const std::string kRange = "invalid range pattern";

struct PathErrorCase {
  std::string pattern;
  size_t prefix_chars;
  std::string error;
};

TEST(ClassicGlobPath, ErrorPositionsCountTheWholeText) {
  const PathErrorCase cases[] = {
      // The search directory "/w" and its "/" come first: 3 characters.
      {"[", 3, "Pattern syntax error near position 3: " + kRange},
      {"src/***", 3, "Pattern syntax error near position 9: " + kWild},
      {"a**", 3, "Pattern syntax error near position 3: " + kRec},
      {"**a", 3, "Pattern syntax error near position 5: " + kRec},
      {"x/**.rs", 3, "Pattern syntax error near position 7: " + kRec},
      // Characters, not bytes, before and inside the pattern.
      {"\xC3\xA9\xC3\xA9/[", 4, "Pattern syntax error near position 7: " + kRange},
      // A class holding "/" is whole as a pattern but cut in two as a path:
      // the first half fails, at its place in the whole text.
      {"[/]", 3, "Pattern syntax error near position 3: " + kRange},
      {"\xC3\xA9/x[/]", 3, "Pattern syntax error near position 6: " + kRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto p = PathPattern::compile(c.pattern, c.prefix_chars);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), c.error);
  }
}

// Each component as "=name" (looked up directly), "**" or "~pattern"
// (matched against a listing), then "/" when only directories may end it.
std::string shape(const PathPattern& p) {
  std::string out;
  for (const auto& c : p.components) {
    if (!out.empty()) out += ' ';
    if (c.recursive) out += "**";
    else if (c.literal) out += "=" + *c.literal;
    else out += "~" + c.pattern.source();
  }
  if (p.require_dir) out += " /";
  return out;
}

TEST(ClassicGlobPath, SplitsIntoComponents) {
  const std::pair<std::string, std::string> cases[] = {
      {"*.txt", "~*.txt"},
      {"docs/**/*.md", "=docs ** ~*.md"},
      {"src/", "=src /"},
      {"src/**", "=src **"},
      {"", " /"},
      // A leading or doubled "/" leaves an empty piece, joined as nothing.
      {"/etc/hosts", "= =etc =hosts"},
      {"a//b", "=a = =b"},
      {"./x/../[ab]?", "=. =x =.. ~[ab]?"},
      {".*", "~.*"},
      // Brackets make a name pattern even around a single plain character.
      {"[*]", "~[*]"},
  };
  for (const auto& [pattern, expected] : cases) {
    auto p = PathPattern::compile(pattern, 0);
    ASSERT_TRUE(p.ok()) << pattern << ": " << p.error().text();
    EXPECT_EQ(shape(*p), expected) << pattern;
  }
}

TEST(ClassicGlobName, MatchesRawNamesReadLossily) {
  struct Case {
    std::string pattern;
    std::vector<std::string> match;
    std::vector<std::string> no_match;
  };
  const Case cases[] = {
      {"*", {".git", "a b", "\xFF\xFE"}, {}},
      {"*.txt", {"notes.txt", ".txt"}, {"notes.TXT", "notes.txt~"}},
      {".*", {".env"}, {"env"}},
      // One invalid byte reads as one character.
      {"?", {"\xFF", "\xC3\xA9"}, {"ab"}},
      {"a\xEF\xBF\xBD", {"a\xFF"}, {"a"}},
      {"[!a-z]*", {"Z", "_x"}, {"abc"}},
  };
  for (const auto& c : cases) {
    auto p = NamePattern::compile(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern;
    for (const auto& s : c.match) EXPECT_TRUE(p->matches(s)) << c.pattern << " should match " << s;
    for (const auto& s : c.no_match) EXPECT_FALSE(p->matches(s)) << c.pattern << " should not match " << s;
  }
}

TEST(ClassicGlobName, RefusalIsInvalidInputWithTheQuotedPattern) {
  const std::pair<std::string, std::string> cases[] = {
      {"***", "invalid glob pattern \"***\": Pattern syntax error near position 2: " + kWild},
      {"a\"b\\[", "invalid glob pattern \"a\\\"b\\\\[\": Pattern syntax error near position 4: " + kRange},
      {"\n[", "invalid glob pattern \"\\n[\": Pattern syntax error near position 1: " + kRange},
  };
  for (const auto& [pattern, message] : cases) {
    auto p = NamePattern::compile(pattern);
    ASSERT_FALSE(p.ok()) << pattern;
    EXPECT_EQ(p.error().code, ops::ErrorCode::InvalidInput);
    EXPECT_EQ(p.error().message, message);
  }
}

}  // namespace
}  // namespace zorv::search
