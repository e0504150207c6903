// The fs.grep pattern dialect: which patterns it accepts, and which lines
// they match.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/regex.hpp"
#include "search_support.hpp"

namespace zorv::search {
namespace {

struct Refused {
  const char* pattern;
  const char* why;  // a part of the error text
};

TEST(SearchRegexDialect, RefusesWhatNeedsBacktrackingOrIsMalformed) {
  const Refused cases[] = {
      {"(?=a)", "look-around"},
      {"(?!a)", "look-around"},
      {"(?<=a)b", "look-around"},
      {"(?<!a)b", "look-around"},
      {"(?>a)", "unrecognized flag"},
      {"(a)\\1", "backreference"},
      {"\\0", "backreference"},
      {"\\123", "backreference"},
      {"\\Qa.b\\E", "unrecognized escape"},
      {"\\C", "unrecognized escape"},
      {"a\\Z", "unrecognized escape"},
      {"\\K", "unrecognized escape"},
      {"\\G", "unrecognized escape"},
      {"\\e", "unrecognized escape"},
      {"(?P=n)", "unrecognized flag"},
      {"(", "unclosed group"},
      {"a)", "unopened group"},
      {"[a", "unclosed character class"},
      {"[z-a]", "invalid character class range, the start must be <= the end"},
      {"*a", "repetition operator missing expression"},
      {"a|*", "repetition operator missing expression"},
      {"(?i)*", "repetition operator missing expression"},
      {"{2}", "repetition operator missing expression"},
      {"a{", "unclosed counted repetition"},
      {"a{x}", "valid decimal"},
      {"a{3,2}", "invalid repetition count range"},
      {"a{4294967296}", "decimal literal invalid"},
      {"a{2x}", "unclosed counted repetition"},
      {"(?<n>a)(?<n>b)", "duplicate capture group name"},
      {"(?<1n>a)", "invalid capture group character"},
      {"(?<>a)", "empty capture group name"},
      {"(?q)", "unrecognized flag"},
      {"(?ii)", "duplicate flag"},
      {"(?i-)", "dangling flag negation operator"},
      {"(?--i)", "flag negation operator repeated"},
      {"(?i", "expected flag but got end of regex"},
      {"(?)", "repetition operator missing expression"},
      {"\\p{Klingon}", "property not found"},
      {"\\p{sc=Klingon}", "value not found"},
      {"\\x{D800}", "Unicode scalar value"},
      {"\\x{110000}", "Unicode scalar value"},
      {"\\xZ1", "invalid hexadecimal digit"},
      {"\\x{1G}", "invalid hexadecimal digit"},
      {"\\x{}", "hexadecimal literal empty"},
      {"\\x{12", "incomplete escape sequence"},
      {"\\u12", "incomplete escape sequence"},
      {"\\p{Greek", "incomplete escape sequence"},
      // Class syntax: a range is bounded by literals, and an escape such as
      // \b is no member of a class.
      {"[\\d-z]", "invalid range boundary, must be a literal"},
      {"[\\pL-z]", "invalid range boundary, must be a literal"},
      {"[a-\\d]", "invalid range boundary, must be a literal"},
      {"[a-[:alpha:]]", "invalid character class range"},  // "[" ends the range, below "a"
      {"[\\b]", "invalid escape sequence found in character class"},
      // Without Unicode, whatever could match a byte that is not UTF-8 is
      // refused rather than run to miss it; a character beyond ASCII has
      // no place in a class of bytes.
      {"(?-u:\\xFF)", "invalid UTF-8"},
      {"(?-u:[\\xFF])", "invalid UTF-8"},
      {"caf(?-u:.)", "invalid UTF-8"},
      {"(?-u)caf.$", "invalid UTF-8"},
      {"(?s-u:.)", "invalid UTF-8"},
      {"(?-u:[^a])", "invalid UTF-8"},
      {"(?-u:[^[^a]])", "invalid UTF-8"},
      {"(?-u:[[:^alpha:]])", "invalid UTF-8"},
      {"(?-u:\\W)", "invalid UTF-8"},
      {"(?-u:\\D)", "invalid UTF-8"},
      {"(?-u:[\\S])", "invalid UTF-8"},
      {"(?-u:[é])", "Unicode not allowed here"},
      {"(?-u:[\\x{e9}])", "Unicode not allowed here"},
      {"(?-u:\\pL)", "Unicode not allowed here"},
      {"a\\", "incomplete escape"},
      {"\\ ", "unrecognized escape"},
      {"a{1000000000}", "size limit"},
      // Counts that would hold a search thread for minutes on one long line
      {"(?:a{1000}){1000}x", "compiled regex exceeds size limit"},
      {"a{2501}", "compiled regex exceeds size limit"},
      {"(?:ab|c){1300}x{1300}", "compiled regex exceeds size limit"},
      {"\\w{2000}", "compiled regex exceeds size limit"},
      // A literal in the pattern that is no character: it would match those
      // bytes of a line, which no class does.
      {"a\xED\xA0\x80", "not valid UTF-8"},
      {"\xF4\x90\x80\x80", "not valid UTF-8"},
      {"\xE0\x80\x80", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = LineRegex::compile(c.pattern, false);
    ASSERT_FALSE(r.ok()) << c.pattern << " was accepted as " << r->engine_pattern();
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.pattern << ": " << r.error();
  }
}

TEST(SearchRegexDialect, NestingIsLimitedTo250Levels) {
  auto nested = [](int depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
  EXPECT_TRUE(LineRegex::compile(nested(250), false).ok());
  auto deep = LineRegex::compile(nested(251), false);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().find("exceed the maximum number of nested parentheses/brackets (250)"), std::string::npos)
      << deep.error();
  // A concatenation inside the groups is one more level.
  EXPECT_FALSE(LineRegex::compile(std::string(250, '(') + "ab" + std::string(250, ')'), false).ok());
}

using zorv::testing::repeated;

struct DeepCase {
  std::string pattern;
  size_t at;  // where the group or bracket one level too deep opens
};

// Nested far deeper than a descent per level survives on a small stack:
// refused at the group or bracket past the limit, whatever follows it.
TEST(SearchRegexDialect, DeepNestingIsRefusedWhereItPassesTheLimitOnASmallStack) {
  constexpr int kDeep = 100000;
  const DeepCase cases[] = {
      {repeated("(", kDeep) + "a" + repeated(")", kDeep), 250},
      {repeated("(?:", kDeep) + "a" + repeated(")", kDeep), 750},
      {repeated("(?i:", kDeep) + "a" + repeated(")", kDeep), 1000},
      {repeated("(a|", kDeep) + "b" + repeated(")", kDeep), 750},
      {repeated("[a", kDeep) + repeated("]", kDeep), 500},
      {repeated("[[:alpha:]", kDeep) + repeated("]", kDeep), 2500},
      {repeated("[a&&", kDeep) + repeated("]", kDeep), 1000},
      {repeated("(?:[a", kDeep), 1248},  // one group, then brackets holding "(?:" as members
      // Never closed.
      {repeated("(", kDeep), 250},
      {repeated("[", kDeep), 250},
  };
  std::vector<std::string> got;
  ASSERT_TRUE(zorv::testing::on_stack_of(zorv::testing::kSmallThreadStack, [&] {
    for (const auto& c : cases) {
      auto r = LineRegex::compile(c.pattern, false);
      got.push_back(r.ok() ? "accepted" : r.error());
    }
  }));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], "exceed the maximum number of nested parentheses/brackets (250) at position " +
                          std::to_string(cases[i].at))
        << cases[i].pattern.substr(0, 12) << "...";
  }
}

// As deep as the limit allows, in each kind of level: translated, compiled
// by the engine and matched on a small stack.
TEST(SearchRegexDialect, PatternsAtTheNestingLimitRunOnASmallStack) {
  struct Case {
    std::string pattern;
    const char* line;
  };
  const Case cases[] = {
      {repeated("(", 250) + "a" + repeated(")", 250), "xa"},
      {repeated("(?:b|", 125) + "a" + repeated(")", 125), "a"},  // a group and an alternation each
      {repeated("[", 250) + "a" + repeated("]", 250), "a"},
      {repeated("(?:", 125) + "a" + repeated(")*", 125), "aaa"},  // a group and a repetition each
      // A Unicode word boundary: the verifier holds the whole depth too.
      {repeated("(", 249) + "\\b\u00e9" + repeated(")", 249), "\u00e9"},
  };
  std::vector<std::string> got;
  ASSERT_TRUE(zorv::testing::on_stack_of(zorv::testing::kSmallThreadStack, [&] {
    for (const auto& c : cases) {
      auto r = LineRegex::compile(c.pattern, true);
      got.push_back(!r.ok() ? r.error() : r->is_match(c.line) ? "matches" : "no match");
    }
  }));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "matches") << cases[i].pattern.substr(0, 12) << "...";
}

// Exactly at the limit, with every kind of level on the way down, on a
// an eighth of the small stack: each walk over the parsed pattern (its size,
// its extent and reach, the text for the engine, the literal every match
// holds, the word boundaries' verifier) and its release take no stack per
// level. Each line pair tells a walk that stopped short from a whole one:
// the literal lies at the bottom, and "énéf" is told from " néf" only by
// the verifier's Unicode word boundary there.
TEST(SearchRegexDialect, PatternsAtTheNestingLimitAreWalkedWithoutAStackPerLevel) {
  constexpr size_t kTinyThreadStack = zorv::testing::kSmallThreadStack / 8;
  struct Case {
    std::string pattern;
    std::string matching;
    std::string other;
    const char* literal;
  };
  const Case cases[] = {
      {repeated("(", 249) + "need.e" + repeated(")", 249), "a need!e", "nee de", "need"},
      // A group and, per unit, a non-capturing group, an alternation, a
      // counted repetition and a group; a class of a class inside.
      {std::string("(").append(repeated("(?:(", 61)) + "\\bn\u00e9[e[f]]{1}" + repeated("){1}|x)", 61) + ")", " n\u00e9f",
       "\u00e9n\u00e9f", ""},
      // A concatenation instead of the alternation, so the literal is found
      // at the bottom.
      {std::string("(").append(repeated("(?:(", 61)) + "\\bn\u00e9[e[f]]{1}" + repeated("){1}y)", 61) + ")",
       " n\u00e9f" + repeated("y", 61), "\u00e9n\u00e9f" + repeated("y", 61), "n\u00e9"},
  };
  std::vector<std::string> got;
  ASSERT_TRUE(zorv::testing::on_stack_of(kTinyThreadStack, [&] {
    for (const auto& c : cases) {
      auto r = LineRegex::compile(c.pattern, false);
      if (!r.ok()) {
        got.push_back(r.error());
        continue;
      }
      got.push_back(std::string(r->is_match(c.matching) ? "matches" : "no match") + ", " +
                    (r->is_match(c.other) ? "matches" : "no match") + ", literal " + r->required_literal());
      // One level more is refused: the case is as deep as allowed.
      auto deeper = LineRegex::compile("(" + c.pattern + ")", false);
      if (deeper.ok()) got.back() += ", one level deeper accepted";
    }
  }));
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i], std::string("matches, no match, literal ") + cases[i].literal)
        << cases[i].pattern.substr(0, 12) << "...";
  }
}

struct RegexLineCase {
  const char* pattern;
  bool ignore_case;
  const char* line;
  bool matches;
};

TEST(SearchRegexDialect, MatchesLinesAsTheDialectDefines) {
  const RegexLineCase cases[] = {
      // Unicode classes.
      {"^\\w+$", false, "straße", true},
      {"^\\w+$", false, "日本語", true},
      {"^\\w+$", false, "a-b", false},
      {"\\d", false, "٣", true},  // ARABIC-INDIC DIGIT THREE
      {"\\D", false, "٣", false},
      {"^\\s$", false, "\u00a0", true},  // NO-BREAK SPACE
      {"\\W", false, "é", false},
      {"(?-u:\\w)", false, "é", false},
      {"\\p{Greek}", false, "λ", true},
      // A bare script name is the Script property; scx= asks for the
      // extensions, which take in marks and signs shared among scripts.
      {"\\p{Han}", false, "\u30fb", false},  // KATAKANA MIDDLE DOT: script Common
      {"\\p{scx=Han}", false, "\u30fb", true},
      {"\\p{sc=Han}", false, "\u30fb", false},
      {"\\p{Greek}", false, "\u0345", false},  // COMBINING GREEK YPOGEGRAMMENI: script Inherited
      {"\\p{Inherited}", false, "\u0345", true},
      {"\\p{scx=Greek}", false, "\u0345", true},
      {"\\p{Common}", false, "\u30fb", true},
      {"\\P{Han}", false, "\u30fb", true},
      {"\\p{Lu}", false, "Ж", true},
      {"\\p{Lu}", false, "ж", false},
      {"\\p{Uppercase_Letter}", false, "Ж", true},
      {"\\pL", false, "ж", true},
      {"\\PL", false, "ж", false},
      {"\\p{^Greek}", false, "λ", false},
      {"\\p{sc!=Greek}", false, "λ", false},
      {"\\p{scx:Hira}", false, "ー", true},  // shared by Hiragana and Katakana
      {"\\p{sc:Hira}", false, "ー", false},
      {"\\p{Alphabetic}", false, "ß", true},
      {"\\p{White Space}", false, "\u2003", true},
      {"\\p{age=1.1}", false, "€", false},  // the euro sign came in 2.1
      {"\\p{age=2.1}", false, "€", true},
      {"\\p{Emoji}", false, "😀", true},
      {"\\p{EPres}", false, "©", false},
      {"\\p{Extended_Pictographic}", false, "©", true},
      {"[[:alpha:]]", false, "é", false},
      {"[[:^alpha:]]", false, "é", true},
      // Class set operations and nesting.
      {"^[a-z&&[^aeiou]]+$", false, "rhythm", true},
      {"^[a-z&&[^aeiou]]+$", false, "rhyme", false},
      {"^[\\w--\\d]+$", false, "abc", true},
      {"^[\\w--\\d]+$", false, "ab1", false},
      {"^[a-c~~b-d]+$", false, "ad", true},
      {"^[a-c~~b-d]+$", false, "b", false},
      {"[a[bc]]", false, "c", true},
      {"[]a]", false, "]", true},
      {"[^]a]", false, "]", false},
      {"[a-]", false, "-", true},
      // "[:" that names no POSIX class opens a nested class; a POSIX class
      // is no range boundary, and "[" ends a range as itself.
      {"^[[:foo:]]$", false, "f", true},
      {"^[[:foo:]]$", false, ":", true},
      {"^[[:foo:]]$", false, "x", false},
      {"^[[::]]$", false, ":", true},
      {"^[[:alpha:]-z]$", false, "-", true},
      {"^[A-[:alpha:]]$", false, "B]", true},
      {"^[A-[:alpha:]]$", false, "l]", true},
      // Every "-" at the start is a literal; "&&" and "~~" there are
      // operators with nothing on their left.
      {"^[---a]$", false, "-", true},
      {"^[&&a]$", false, "a", false},
      {"^[&&a]$", false, "&", false},
      {"^[~~a]$", false, "a", true},
      {"^[~~a]$", false, "~", false},
      {"^[a--]$", false, "-", false},
      // Blanks around a count are allowed.
      {"^a{ 2 }$", false, "aa", true},
      {"^a{1, 2 }$", false, "aa", true},
      // Without Unicode a character beyond ASCII, written or escaped, is its
      // UTF-8 bytes.
      {"(?-u:é)", false, "café", true},
      {"(?-u:\\x{e9})", false, "café", true},
      // Escapes.
      {"\\u0041\\U00000042\\x43\\x{44}\\u{45}", false, "ABCDE", true},
      {"a\\.b", false, "axb", false},
      {"a\\.b", false, "a.b", true},
      {"\\/\\%\\@", false, "/%@", true},
      {"\\t", false, "a\tb", true},
      // Case: only when asked, with simple Unicode folding, no smart case.
      {"todo", true, "TODO", true},
      {"todo", false, "TODO", false},
      {"TODO", false, "todo", false},
      {"(?i)k", false, "\u212a", true},  // KELVIN SIGN
      {"(?i)straße", false, "STRAßE", true},
      {"(?i)[^k]", false, "K", false},
      {"(?i)[^k]", false, "\u212a", false},
      {"(?i:a)b", false, "AB", false},
      {"(?i:a)b", false, "Ab", true},
      {"a(?i)b|c", false, "C", true},  // a bare flag group lasts to the end of its group
      {"(?-i)a", true, "A", false},
      {"(?-u:(?i)k)", false, "\u212a", false},
      {"hello", true, "say HeLLo there", true},
      {"(?i)kit", false, "\u212aIT", true},
      {"(?i)a(?-i)b", false, "AB", false},
      {"(?i)a(?-i)b", false, "Ab", true},
      {"(?i)_x_", false, "_X_", true},
      {"(?i)@x", false, "`X", false},
      // Classes of properties are folded before they are negated.
      {"(?i)\\p{Lu}", false, "ж", true},
      {"(?i)\\P{Lu}", false, "ж", false},
      {"(?i)[[:^upper:]]", false, "a", false},
      {"(?i)[^[:upper:]]", false, "a", false},
      // Line semantics: nothing spans "\n"; anchors are line anchors.
      {"^foo$", false, "foo", true},
      {"\\Afoo\\z", false, "foo", true},
      {"(?s)a.b", false, "a\nb", false},
      {"a\\nb", false, "a\nb", false},
      {"[^x]", false, "\n", false},
      {"a$", false, "a\r", false},
      {"(?R)a$", false, "a\r", true},
      {"", false, "", true},
      {"", false, "anything", true},
      // Groups, alternation, repetition.
      {"(?<year>\\d{4})-(?P<month>\\d{2})", false, "2024-05", true},
      {"colou?r", false, "color", true},
      {"(?:ab)+c", false, "ababc", true},
      {"^(?:a|bc)*$", false, "abca", true},
      {"^(?:a|bc)*$", false, "abcb", false},
      {"a**", false, "b", true},
      {"^a{3,5}$", false, "aa", false},
      {"^a{3,5}$", false, "aaaa", true},
      {"^a{3,5}$", false, "aaaaaa", false},
      {"a{0}b", false, "b", true},
      {"\\bfoo\\b", false, "a foo b", true},
      {"\\bfoo\\b", false, "afoob", false},
      {"\\Bfoo", false, "afoo", true},
      // Word boundaries see Unicode word characters, unless Unicode is off.
      {"\\bfoo\\b", false, "éfoo", false},
      {"\\Bfoo", false, "éfoo", true},
      {"\\b", false, "é", true},
      {"x\\b", false, "xé", false},
      {"\\bnaïve\\b", false, "a naïve b", true},
      {"\\bfoo\\b", false, "ü foo ü", true},
      {"(?-u:\\b)foo", false, "éfoo", true},
      {"\\b{start}foo", false, "éfoo", false},
      // The sides of a word.
      {"foo\\b{start}", false, "foo bar", false},
      {"foo\\b{end}", false, "foo bar", true},
      {"foo\\>", false, "foobar", false},
      {"\\<bar", false, "foo bar", true},
      {"o\\<", false, "foo bar", false},
      {"\\b{start-half}foo", false, "xfoo", false},
      {"\\b{start-half}foo", false, ".foo", true},
      {"\\b{start-half}\\.", false, "a.", false},
      {"\\b{start-half}\\.", false, "..", true},
      {"foo\\b{end-half}", false, "foobar", false},
      {"foo\\b{end-half}", false, "foo", true},
      {"(?-u:\\b{start})foo", false, "éfoo", true},
      {"^\\w+\\b.\\b\\w+$", false, "日本-語", true},
      {"^\\w+\\b.\\b\\w+$", false, "日本語", false},
      {"\\b{start}foo", false, "foo", true},
      {"\\<foo\\>", false, "x foo y", true},
      // Verbose mode.
      {"(?x) a b  # a comment\n c", false, "abc", true},
      {"(?x) a\\ b", false, "a b", true},
      {"(?x)[a b]", false, " ", false},
  };
  for (const auto& c : cases) {
    auto r = LineRegex::compile(c.pattern, c.ignore_case);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    EXPECT_EQ(r->is_match(c.line), c.matches) << c.pattern << " on " << c.line << " via " << r->engine_pattern();
  }
}

// Bytes that look like a character but are none: an encoded surrogate, a
// sequence past U+10FFFF and overlong forms. Every class, "." and every
// complement leaves them alone, as it does every other invalid byte, while
// the characters at the edges of the same ranges still match.
TEST(SearchRegexDialect, ClassesMatchWholeCharactersOnly) {
  const char* const not_characters[] = {
      "\xED\xA0\x80",      // U+D800 encoded
      "\xED\xBF\xBF",      // U+DFFF encoded
      "\xF4\x90\x80\x80",  // U+110000
      "\xE0\x80\x80",      // U+0000 in three bytes
      "\xF0\x80\x80\x80",  // U+0000 in four bytes
  };
  const char* const characters[] = {"\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF"};  // U+D7FF, U+E000, U+10FFFF
  const struct {
    const char* pattern;
    bool ignore_case;
    bool matches_characters;  // those three, each a line of its own
  } cases[] = {
      {".", false, true},
      {"^.$", false, true},
      {"(?s).", false, true},
      {"[^a]", false, true},
      {"(?i)[^k]", false, true},
      {"[^a]", true, true},
      {"\\W", false, true},
      {"\\D", false, true},
      {"\\S", false, true},
      {"\\P{L}", false, true},
      {"\\PL", true, true},
      {"\\p{Any}", false, true},
      {"\\P{Cs}", false, true},
      {"[[:^alpha:]]", false, true},
      {"[\\x{80}-\\x{10FFFF}]", false, true},
      {"[\\u{0}-\\u{10FFFF}--a]", false, true},
      {"[^\\p{Cs}]", false, true},
      {"\\p{Cs}", false, false},
      {"[\\p{Cs}]", false, false},
      {"\\p{Surrogate}", true, false},
  };
  for (const auto& c : cases) {
    auto r = LineRegex::compile(c.pattern, c.ignore_case);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    const std::string shown = std::string(c.pattern) + (c.ignore_case ? " (ignoring case) via " : " via ") +
                              r->engine_pattern() + " on ";
    std::string text;  // all of them, a line each
    for (const char* bytes : not_characters) {
      EXPECT_FALSE(r->is_match(bytes)) << shown << ::testing::PrintToString(bytes);
      text += std::string(bytes) + "\n";
    }
    for (const char* bytes : characters) {
      EXPECT_EQ(r->is_match(bytes), c.matches_characters) << shown << ::testing::PrintToString(bytes);
    }
    // Through the search of a text, the first line found is the first
    // character's.
    text += std::string(characters[0]) + "\n";
    const size_t at = r->find(text, 0);
    EXPECT_EQ(at == LineRegex::npos ? at : text.rfind('\n', at) + 1,
              c.matches_characters ? text.size() - 4 : LineRegex::npos)
        << shown << "the text";
  }
}

TEST(SearchRegexDialect, CountsBeyondTheEngineLimitKeepTheirMeaning) {
  const struct {
    const char* pattern;
    size_t ok_len, short_len, long_len;
  } cases[] = {
      {"^a{2500}$", 2500, 2499, 2501},
      {"^(?:a{10}){201}$", 2010, 2000, 2020},
      {"^a{1001,1002}$", 1001, 1000, 1003},
  };
  for (const auto& c : cases) {
    auto r = LineRegex::compile(c.pattern, false);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    EXPECT_TRUE(r->is_match(std::string(c.ok_len, 'a'))) << c.pattern;
    EXPECT_FALSE(r->is_match(std::string(c.short_len, 'a'))) << c.pattern;
    EXPECT_FALSE(r->is_match(std::string(c.long_len, 'a'))) << c.pattern;
  }
}

TEST(SearchRegexDialect, RepetitionsInOrdinaryUseStillRun) {
  const struct {
    const char* pattern;
    std::string line;
  } cases[] = {
      {"a{1000}", std::string(1000, 'a')},
      {"\\w{200}", std::string(100, 'a') + std::string(50, 'x') + "\u00e9\u4e2d" + std::string(48, 'z')},
      {".{1000}", std::string(999, '.') + "\u4e2d"},
      {"(ab|cd){300}", [] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "abcd";
         return s;
       }()},
      {"^a{2500}$", std::string(2500, 'a')},
      {"(?:a{100}|b){25}", std::string(2500, 'a')},
  };
  for (const auto& c : cases) {
    auto r = LineRegex::compile(c.pattern, false);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    EXPECT_TRUE(r->is_match(c.line)) << c.pattern;
    EXPECT_FALSE(r->is_match(c.line.substr(1))) << c.pattern;
  }
}

// A long line goes to the engine a window at a time, each window reaching as
// far as the longest match: a match is found wherever it lies against the
// windows' edges, a match one short is found nowhere, and anchors and word
// boundaries keep their meaning at the edges.
TEST(SearchRegexDialect, LongLinesMatchWhereverTheWindowsFall) {
  const std::string hit = std::string("a").append(2000, 'b') + "c";
  const std::string near_miss = std::string("a").append(1999, 'b') + "c";
  const std::string filler(24000, 'b');
  const struct {
    const char* pattern;
    bool starts_at_hit;  // whether find() points at the hit itself
  } bounded[] = {
      // with the literal prefilter and with the engine alone
      {"a[ab]{2000}c", true},
      {"[ac][ab]{2000}[cd]", true},
      // Unbounded at its ends, a pattern is still seen whole within a
      // window: the line is found, wherever the match is said to start.
      {"[ab]*a[ab]{2000}c", false},
      {"a[ab]{2000}c[abc]+", true},
      {"b{3,}a[ab]{2000}c", false},
  };
  for (const auto& c : bounded) {
    auto r = LineRegex::compile(c.pattern, false);
    ASSERT_TRUE(r.ok()) << c.pattern << ": " << r.error();
    for (size_t at = 3; at < 20000; at += 11) {
      std::string line = filler;
      line.replace(at, hit.size(), hit);
      ASSERT_TRUE(r->is_match(line)) << c.pattern << " at " << at;
      const size_t found = r->find(filler + "\n" + line + "\n" + line, 0);
      if (c.starts_at_hit) { ASSERT_EQ(found, filler.size() + 1 + at) << c.pattern << " at " << at; }
      ASSERT_GT(found, filler.size()) << c.pattern << " at " << at;
      ASSERT_LE(found, filler.size() + 1 + at) << c.pattern << " at " << at;
      line = filler;
      line.replace(at, near_miss.size(), near_miss);
      ASSERT_FALSE(r->is_match(line)) << c.pattern << " at " << at;
      ASSERT_EQ(r->find(line + "\n" + line, 0), LineRegex::npos) << c.pattern << " at " << at;
    }
  }
  for (const char* pattern : {"^c|a[ab]{2000}c", "c$|a[ab]{2000}c", "\\bc\\b|a[ab]{2000}c"}) {
    auto r = LineRegex::compile(pattern, false);
    ASSERT_TRUE(r.ok()) << pattern << ": " << r.error();
    EXPECT_TRUE(r->is_match(pattern[0] == 'c' ? filler + "c" : "c " + filler)) << pattern;
    for (size_t at = 1; at + 1 < filler.size(); at += 7) {
      std::string line = filler;
      line[at] = 'c';
      ASSERT_FALSE(r->is_match(line)) << pattern << " at " << at;
      ASSERT_EQ(r->find(line, 0), LineRegex::npos) << pattern << " at " << at;
    }
  }
}

// Between windows the search asks whether to go on, so that a pattern that
// is slow on a long line gives up promptly when told to.
TEST(SearchRegexDialect, ALongLineIsGivenUpBetweenWindows) {
  const std::string line = testing::slow_line(size_t{256} << 10);
  for (const char* pattern : {testing::kSlowLinePattern, "[ac][ab]{2000}[cd]", "[ab]*a[ab]{2000}c"}) {
    auto r = LineRegex::compile(pattern, false);
    ASSERT_TRUE(r.ok()) << pattern << ": " << r.error();
    int asked = 0;
    const LineRegex::Stop stop = [&] { return ++asked == 2; };
    EXPECT_EQ(r->find(line, 0, &stop), LineRegex::stopped) << pattern;
    EXPECT_EQ(asked, 2) << pattern;
    asked = 0;
    EXPECT_EQ(r->is_match(line, &stop), std::nullopt) << pattern;
  }
  // A word boundary on a line beyond ASCII is decided by the verifier, which
  // asks as it goes.
  auto r = LineRegex::compile("a[ab]{2000}c\\b", false);
  ASSERT_TRUE(r.ok()) << r.error();
  int asked = 0;
  const LineRegex::Stop stop = [&] { return ++asked == 2; };
  EXPECT_EQ(r->is_match(line + "\u00e9", &stop), std::nullopt);
  EXPECT_EQ(asked, 2);
}

// find() reports a position inside the first matching line at or after the
// start, never a match that would span lines, and never the empty "line"
// after a final "\n".
TEST(SearchRegexDialect, FindsTheFirstMatchingLine) {
  const std::string text = "alpha\nbeta\ngamma\n";
  const struct {
    const char* pattern;
    size_t from;
    size_t line_start;  // npos: no match
  } cases[] = {
      {"beta", 0, 6},        // a pure literal
      {"et.", 0, 6},         // literal prefilter plus the engine
      {"^g", 0, 11},         // the engine alone
      {"a$", 6, 6},          // the anchor at a line's end, not the text's
      {"a\\nb", 0, std::string::npos},
      {"^$", 0, std::string::npos},
      {"", 11, 11},
      {"", 17, std::string::npos},
      {"alpha", 6, std::string::npos},
  };
  for (const auto& c : cases) {
    auto r = LineRegex::compile(c.pattern, false);
    ASSERT_TRUE(r.ok()) << c.pattern;
    size_t at = r->find(text, c.from);
    if (c.line_start == std::string::npos) {
      EXPECT_EQ(at, LineRegex::npos) << c.pattern;
      continue;
    }
    ASSERT_NE(at, LineRegex::npos) << c.pattern;
    size_t ls = text.rfind('\n', at == 0 ? 0 : at - 1);
    ls = (ls == std::string::npos || at == 0) ? 0 : ls + 1;
    EXPECT_EQ(ls, c.line_start) << c.pattern << " found at " << at;
  }
}

TEST(SearchRegexDialect, ExtractsTheLiteralEveryMatchHolds) {
  const struct {
    const char* pattern;
    const char* literal;
  } cases[] = {
      {"needle", "needle"},
      {"foo\\d+barbaz", "barbaz"},
      {"(?:abc)+x", "abc"},
      {"x?yz", "yz"},
      {"a|b", ""},
      {"(?i)abc", "abc"},      // searched ignoring ASCII case
      {"(?i)kitten", "itten"},  // "k" has a third form beyond ASCII
      {"(?i)é", ""},
  };
  for (const auto& c : cases) {
    auto r = LineRegex::compile(c.pattern, false);
    ASSERT_TRUE(r.ok()) << c.pattern;
    EXPECT_EQ(r->required_literal(), c.literal) << c.pattern;
  }
}

// The engine proposes lines with the word boundaries left out; each is
// decided with Unicode word characters, so neither a false match of an
// earlier line nor a missed one changes the line found.
TEST(SearchRegexDialect, WordBoundariesAreDecidedPerLine) {
  auto r = LineRegex::compile("\\bé", false);
  ASSERT_TRUE(r.ok());
  const std::string text = "xé\n é\n";
  EXPECT_EQ(r->find(text, 0), 5u);
  auto foo = LineRegex::compile("\\bfoo\\w*", false);
  ASSERT_TRUE(foo.ok());
  EXPECT_EQ(foo->find("éfoo\nbar foo\n", 0), 10u);
  EXPECT_EQ(foo->find("éfoo\nbar\n", 0), LineRegex::npos);
}

// An empty text holds no line, and no literal is looked for in it.
TEST(SearchRegexDialect, AnEmptyTextHoldsNoMatch) {
  for (const char* pattern : {"needle", "(?i)needle", "ne+dle"}) {
    auto r = LineRegex::compile(pattern, false);
    ASSERT_TRUE(r.ok()) << pattern;
    EXPECT_EQ(r->find(std::string_view(), 0), LineRegex::npos) << pattern;
    EXPECT_FALSE(r->is_match(std::string_view())) << pattern;
  }
}

// The case-insensitive literal search looks at sixteen positions at a time:
// a needle at every offset around those blocks, and near misses.
TEST(SearchRegexDialect, FindsACaseInsensitiveLiteralAtAnyOffset) {
  auto r = LineRegex::compile("needle", true);
  ASSERT_TRUE(r.ok());
  for (size_t before = 0; before < 40; ++before) {
    for (size_t after : {0u, 1u, 15u, 16u, 17u}) {
      const std::string pad(before, 'z'), tail(after, 'z');
      EXPECT_TRUE(r->is_match(pad + "NeEdLe" + tail)) << before << " " << after;
      EXPECT_FALSE(r->is_match(pad + "NeEdLx" + tail)) << before << " " << after;
      EXPECT_FALSE(r->is_match(pad + "NeEd" + tail)) << before << " " << after;
      const std::string text = "x\n" + pad + "NEEDLE" + tail + "\n";
      EXPECT_EQ(r->find(text, 0), 2 + before) << before << " " << after;
    }
  }
}

}  // namespace
}  // namespace zorv::search
