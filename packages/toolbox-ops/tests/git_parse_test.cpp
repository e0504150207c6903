// The pure readers of git's output and the text rules they share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "git/parse.hpp"
#include "git/wire_types.hpp"
#include "test_support.hpp"

namespace zorv::git {
namespace {

using namespace std::string_literals;

// A report as one line: headers, then each entry, or the error.
std::string shown(const Result<StatusReport, std::string>& r) {
  // Prints "-" for an absent optional, strings as they are and numbers in decimal. Each entry is
  // printed as "|XY path", with "<- orig" after renames, "|u XY" for unmerged entries and "|?" for
  // untracked ones.
  if (!r) return "error: " + r.error();
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "-";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return *v;
    else return std::to_string(*v);
  };
  std::string s = "oid=" + opt(r->branch_oid) + " head=" + opt(r->branch_head) + " up=" + opt(r->branch_upstream) +
                  " ab=" + opt(r->ahead) + "/" + opt(r->behind) + (r->truncated ? " truncated" : "");
  for (const auto& e : r->entries) {
    if (auto* c = std::get_if<StatusChange>(&e)) {
      s += " |" + std::string{c->x, c->y} + " " + c->path;
      if (c->orig_path) s += " <- " + *c->orig_path;
    } else if (auto* u = std::get_if<StatusUnmerged>(&e)) {
      s += " |u " + std::string{u->x, u->y} + " " + u->path;
    } else {
      s += " |? " + std::get<StatusUntracked>(e).path;
    }
  }
  return s;
}

// Prefixes holding every field before the path: 8 fields for an ordinary record, 9 for a rename
// (the score is added) and 10 for an unmerged record.
const std::string kOrd = "1 .M N... 100644 100644 100644 aaaa bbbb ";
const std::string kRen = "2 R. N... 100644 100644 100644 aaaa bbbb R100 ";
const std::string kUnm = "u UU N... 100644 100644 100644 100644 aaaa bbbb cccc ";

TEST(GitStatusParser, RecordsAndHeaders) {
  struct Case {
    std::string in;
    bool truncated;
    std::string want;
  };
  // In "x3 -2" only the ahead count is unreadable, so behind is 2. "+4294967296" overflows a u32
  // and behaves the same way. "+3" alone has no behind field, so both counts stay absent.
  const Case cases[] = {
      {"", false, "oid=- head=- up=- ab=-/-"},
      {"# branch.oid (initial)\0# branch.head (detached)\0"s, false, "oid=- head=- up=- ab=-/-"},
      {"# branch.oid abc\0# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -0\0"s, false,
       "oid=abc head=main up=origin/main ab=3/0"},
      // A count that does not read leaves only itself out.
      {"# branch.ab x3 -2\0"s, false, "oid=- head=- up=- ab=-/2"},
      {"# branch.ab ++3 --2\0"s, false, "oid=- head=- up=- ab=-/-"},
      {"# branch.ab +4294967296 -1\0"s, false, "oid=- head=- up=- ab=-/1"},
      {"# branch.ab +3\0"s, false, "oid=- head=- up=- ab=-/-"},
      // Later headers win; unknown keys, a header without a value and one
      // without the blank are passed over.
      {"# branch.head a\0# branch.head b c\0# branch.other x\0# branch.oid\0#x y z\0"s, false,
       "oid=- head=b c up=- ab=-/-"},
      {kOrd + "a b.txt\0"s + "? new file\0! ignored\0"s + kUnm + "c\0"s, false,
       "oid=- head=- up=- ab=-/- |.M a b.txt |? new file |u UU c"},
      {kRen + "to\0from\0"s, false, "oid=- head=- up=- ab=-/- |R. to <- from"},
      {kRen + "to\0\0\0from\0"s, false, "oid=- head=- up=- ab=-/- |R. to <- from"},
      // A rename whose source was cut off by the cap is dropped.
      {kOrd + "a\0"s + kRen + "to\0"s, true, "oid=- head=- up=- ab=-/- truncated |.M a"},
      {kRen + "to\0"s, false, "error: rename entry missing its original-path record"},
      {"1\0"s, false, "error: malformed status record: 1"},
      {"?x\0"s, false, "error: malformed status record: ?x"},
      {"1 .MX N... 1 2 3 a b path\0"s, false, "error: malformed status XY field: .MX N... 1 2 3 a b path"},
      {"1 M N... 1 2 3 a b path\0"s, false, "error: malformed status XY field: M N... 1 2 3 a b path"},
      {"1 .M N... 1 2 3 a b\0"s, false, "error: malformed status entry: .M N... 1 2 3 a b"},
      {"1 .M\0"s, false, "error: malformed status entry: .M"},
      // Paths that are not UTF-8 arrive as text.
      {"? bad\xff\0"s, false, "oid=- head=- up=- ab=-/- |? bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(parse_status_v2z(c.in, c.truncated)), c.want) << c.in;
}

TEST(GitStatusParser, UnknownKindsAreSkippedWithAWarning) {
  zorv::testing::LogCapture logs;
  // The two unknown kinds are skipped and logged once each, with the kind text as it was given.
  // The "? a" record after them is still read.
  EXPECT_EQ(shown(parse_status_v2z("Z what\0\xC3\xA9 x\0? a\0"s, false)), "oid=- head=- up=- ab=-/- |? a");
  EXPECT_EQ(logs.lines, (std::vector<std::string>{
                            "WARN zorv_toolbox_ops::operations::git::core git status porcelain v2: unknown record "
                            "kind Z (skipped)",
                            "WARN zorv_toolbox_ops::operations::git::core git status porcelain v2: unknown record "
                            "kind \xC3\xA9 (skipped)"}));
}

TEST(GitText, ThroughLastNul) {
  // Keeps everything up to and including the last NUL. Text without any NUL gives an empty string.
  EXPECT_EQ(through_last_nul("a\0b\0c"s), "a\0b\0"s);
  EXPECT_EQ(through_last_nul("abc"), "");
  EXPECT_EQ(through_last_nul(""), "");
}

TEST(GitText, UnicodeWhiteSpace) {
  // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+202F, U+205F, U+3000
  const std::string ws = "\xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xAF\xE2\x81\x9F"
                         "\xE3\x80\x80 \t\n\r\v\f";
  EXPECT_EQ(trim_ws(ws + "a b" + ws), "a b");
  EXPECT_EQ(trim_ws(ws), "");
  // U+200B (zero width space) and U+180E are not White_Space.
  EXPECT_EQ(trim_ws("\xE2\x80\x8Bx\xE1\xA0\x8E"), "\xE2\x80\x8Bx\xE1\xA0\x8E");
  // Runs of ASCII or Unicode white space separate words, and leading or trailing runs give no
  // empty pieces.
  EXPECT_EQ(split_ws(" a\xE3\x80\x80" "b  c\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_ws(ws).empty());
}

TEST(GitText, Counts) {
  struct Case {
    const char* in;
    std::optional<uint64_t> u64;
    std::optional<uint32_t> u32;
  };
  // Both readers accept digits with at most one leading '+', and nothing else: no blanks, no sign
  // '-', no hex. They differ only in the bound: 4294967296 fits a u64 but not a u32.
  const Case cases[] = {
      {"0", 0, 0},
      {"+7", 7, 7},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", 4294967296u, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++5", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"5 ", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_u64(c.in), c.u64) << c.in;
    EXPECT_EQ(parse_u32(c.in), c.u32) << c.in;
  }
}

TEST(GitCursor, Format) {
  // The offset written is the second argument plus the fourth, 50 + 50 = 100. With a false first
  // argument no cursor is written, and the sum is capped at UINT64_MAX. Empty tips still give the
  // text "v2::7".
  EXPECT_EQ(format_cursor_v2(true, 50, {"a1b2c3d", "e4f5a6b"}, 50), "v2:a1b2c3d,e4f5a6b:100");
  EXPECT_EQ(format_cursor_v2(false, 50, {"a1b2c3d"}, 0), std::nullopt);
  EXPECT_EQ(format_cursor_v2(true, 3, {"a1b2c3d"}, UINT64_MAX), "v2:a1b2c3d:18446744073709551615");
  EXPECT_EQ(format_cursor_v2(true, 2, {}, 5), "v2::7");
}

}  // namespace
}  // namespace zorv::git
