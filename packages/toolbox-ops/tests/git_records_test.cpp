/*
 * Tests the readers that turn git's NUL-separated output into records: numstat lines, name-status
 * pairs, the combined stream that puts numstat records first and then pairs each `diff --git`
 * section with the record of its path, log records with their decorations, and the v2 log cursor
 * text. Each reader is given handcrafted byte strings, many cut short as an output cap would leave
 * them, and the tests check which records survive a cut and which are dropped. Invalid UTF-8 in a
 * path or patch is expected back with `R` in place of the bad bytes. The cursor tests check the
 * cursor text from both the reader side and the writer side, and feed the writer's output back
 * into the reader.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "git/diff_records.hpp"
#include "git/log_records.hpp"

namespace zorv::git {
namespace {

using namespace std::string_literals;
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Wraps a count in an optional so that brace-built expected entries can hold either a count or
// `none`; `none` is what the readers give for binary or unreadable counts.
std::optional<uint32_t> n(uint32_t v) { return v; }
constexpr std::nullopt_t none = std::nullopt;

TEST(GitNumstatRecords, CountsPathsAndTheRenameForm) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<NumstatEntry> expected;
  };
  // Each record is "added<TAB>deleted<TAB>path<NUL>". The rename form leaves the path field empty
  // and then sends the old and new paths as two more NUL records; the new path becomes the entry's
  // path and the old one becomes its fourth member.
  const Case cases[] = {
      {"plain", "3\t1\ta.txt\0"s, {{"a.txt", n(3), n(1)}}},
      {"binary", "-\t-\tlogo.png\0"s, {{"logo.png", none, none}}},
      {"tabs and blanks stay in the path", "1\t0\tdir/a b\tc\0"s, {{"dir/a b\tc", n(1), n(0)}}},
      {"one plus sign", "+7\t+0\tp\0"s, {{"p", n(7), n(0)}}},
      {"unparsable counts", "++1\t-\tp\0 1\t+\tq\0"s, {{"p", none, none}, {"q", none, none}}},
      {"u32 bounds", "4294967295\t4294967296\tp\0"s, {{"p", n(4294967295u), none}}},
      {"rename form takes the new path", "2\t0\t\0old.txt\0new.txt\0"s + "1\t1\tz\0", {{"new.txt", n(2), n(0), "old.txt"}, {"z", n(1), n(1)}}},
      {"rename form cut after the old path", "1\t0\ta\0" "2\t0\t\0old.txt\0"s, {{"a", n(1), n(0)}}},
      {"rename form cut at once", "2\t0\t\0"s, {}},
      {"fewer than two tabs skipped", "garbage\0" "1\tx\0" "1\t2\tok\0"s, {{"ok", n(1), n(2)}}},
      {"empty records skipped", "\0\0" "1\t2\tp\0\0"s, {{"p", n(1), n(2)}}},
      {"invalid UTF-8 in a path", "1\t0\tb\xFFz\0"s, {{"b" + R + "z", n(1), n(0)}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_numstat_records(c.input), c.expected);
  }
}

TEST(GitNameStatusRecords, SourcePathsForRenamesAndCopiesAndCutEntriesDropped) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<NameStatusEntry> expected;
  };
  // Name-status output is a status field and then a path, each NUL-terminated. An `R` or `C` field
  // carries a similarity score and two paths, source first; only the letter is kept, and the
  // source becomes the third member.
  const Case cases[] = {
      {"one of each kind",
       "M\0a\0A\0b\0D\0c\0T\0d\0R100\0old\0new\0C075\0src\0copy\0"s,
       {{'M', "a", none},
        {'A', "b", none},
        {'D', "c", none},
        {'T', "d", none},
        {'R', "new", "old"},
        {'C', "copy", "src"}}},
      {"ends after a status field", "M\0a\0D\0"s, {{'M', "a", none}}},
      {"ends after a rename's first path", "M\0a\0R100\0old\0"s, {{'M', "a", none}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_name_status_z(c.input), c.expected);
  }
}

// Builds a section header whose a- and b-side paths are the same, followed by the given body.
std::string patch(const std::string& path, const std::string& body) {
  return "diff --git a/" + path + " b/" + path + "\n" + body;
}

TEST(GitCombinedDiff, SectionsPairWithTheRecordOfTheirPath) {
  // What git prints for a few kinds of change, the file that became a
  // symbolic link (two sections, one record) among them.
  const std::string pa = patch("a", "@@ -1 +1 @@\n-x\n+y\n");
  const std::string pb = patch("b", "@@ -0,0 +1 @@\n+new\n");
  const std::string tc1 = patch("tc", "deleted file mode 100644\n--- a/tc\n+++ /dev/null\n@@ -1 +0,0 @@\n-one\n");
  const std::string tc2 = patch("tc", "new file mode 120000\n--- /dev/null\n+++ b/tc\n@@ -0,0 +1 @@\n+t\n");
  // The path holds a blank, and git ends its ---/+++ lines with a tab, so the header's path must
  // come from the `diff --git` line and not from those lines.
  const std::string blank = "diff --git a/s p b/s p\n--- a/s p\t\n+++ b/s p\t\n@@ -1 +1,2 @@\n x\n+x2\n";
  const std::string quoted = "diff --git \"a/\\303\\251\" \"b/\\303\\251\"\n@@ -1 +1 @@\n-y\n+z\n";
  // The rename header names "r 1" and "r 2". Its section must pair with the sixth numstat record,
  // whose path is the new name.
  const std::string renamed = "diff --git a/r 1 b/r 2\nsimilarity index 90%\nrename from r 1\nrename to r 2\n@@ -1 +1 @@\n-u\n+v\n";
  const std::string binary = patch("bin", "index 1..2 100644\nBinary files a/bin and b/bin differ\n");
  // The seven records give the order of `patches`, as listed in the Case comment. The order of the
  // sections in `all` differs on purpose, so the pairing must go by path and not by position.
  const std::string numstat = "1\t1\ta\0" "1\t0\tb\0" "1\t1\ttc\0" "1\t0\ts p\0" "1\t1\t\xC3\xA9\0"
                              "1\t1\t\0r 1\0r 2\0" "-\t-\tbin\0"s;
  const std::string all = tc1 + tc2 + pa + pb + blank + quoted + renamed + binary;
  using Patches = std::vector<std::optional<std::string>>;
  struct Case {
    const char* what;
    std::string sections;
    bool truncated;
    Patches patches;  // a, b, tc, s p, é, r 2, bin
  };
  const Case cases[] = {
      {"each record its own sections, in any order", all, false,
       {pa, pb, tc1 + tc2, blank, quoted, renamed, binary}},
      {"a section without a record, one that cannot be read, a record without a section",
       patch("zz", "@@ -1 +1 @@\n-p\n+q\n") + "diff --git a/x b/y\n@@ -1 +1 @@\n-p\n+q\n" + pa + tc1 + tc2, false,
       {pa, none, tc1 + tc2, none, none, none, none}},
      {"text ahead of the first section belongs to none", "junk\n" + pa + pb, false, {pa, pb, none, none, none, none, none}},
      {"cut inside a path's second section", pa + pb + tc1 + tc2.substr(0, 40), true,
       {pa, pb, none, none, none, none, none}},
      {"cut inside the header line that may be the second section", pa + tc1 + "diff --git a/t", true,
       {pa, none, none, none, none, none, none}},
      {"cut inside another path's only section", tc1 + tc2 + pb.substr(0, 30), true,
       {none, none, tc1 + tc2, none, none, none, none}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The single NUL joins the numstat block to the sections, just as the reader expects between
    // the two parts.
    const std::string input = numstat + '\0' + c.sections;
    auto d = parse_combined_diff_z(input, c.truncated);
    ASSERT_TRUE(d.ok()) << d.error();
    ASSERT_EQ(d->numstat.size(), 7u);
    EXPECT_EQ(d->numstat[5], (NumstatEntry{"r 2", n(1), n(1), "r 1"}));
    EXPECT_EQ(d->patches, c.patches);
    // The lossy form agrees whenever the section boundary was reached.
    EXPECT_EQ(parse_combined_diff_z_lossy(input, c.truncated).patches, c.patches);
  }
  // Numstat with no trailing sections parses without error and gives one empty slot per record.
  auto numstat_only = parse_combined_diff_z(numstat, false);
  ASSERT_TRUE(numstat_only.ok());
  EXPECT_EQ(numstat_only->patches, Patches(7, none));
}

TEST(GitCombinedDiff, TheHeaderNamesThePathAsItsRecordDoes) {
  struct Case {
    std::string header;
    std::optional<std::string> path;
  };
  // The a- and b-sides must name the same path unless rename or copy lines follow. For "a/a b/c
  // b/a b/c" the only equal split gives "a b/c", and "a/  b/ " gives a single blank.
  const Case cases[] = {
      {"diff --git a/x.txt b/x.txt\n", "x.txt"},
      {"diff --git a/a b/c b/a b/c\nindex 1..2\n", "a b/c"},
      {"diff --git a/  b/ \n", " "},
      {"diff --git \"a/\\303\\251\" \"b/\\303\\251\"\n", "\xC3\xA9"},
      {"diff --git \"a/t\\tx\\n\" \"b/t\\tx\\n\"\n", "t\tx\n"},
      {"diff --git \"a/q\\\"b\\\\c\\a\" \"b/q\\\"b\\\\c\\a\"\n", "q\"b\\c\a"},
      {"diff --git \"a/\\377\" \"b/\\377\"\n", R},
      {"diff --git a/r 1 b/r 2\nsimilarity index 100%\nrename from r 1\nrename to r 2\n", "r 2"},
      {"diff --git a/s \"b/c\\303\\251\"\nsimilarity index 80%\ncopy from s\ncopy to \"c\\303\\251\"\n--- a/s\n", "c\xC3\xA9"},
      {"diff --git a/x b/y\n", none},
      {"diff --git a/x b/x", none},
      {"diff --git \"a/x\" \"b/y\"\n", none},
      {"diff --git \"a/\\400\" \"b/\\400\"\n", none},
      {"diff --git \"a/x b/x\n", none},
      {"diff --git a/x.txt b/x.txt\n@@ -1 +1 @@\nrename to y\n", "x.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(patch_path(c.header), c.path) << c.header;
}

TEST(GitCombinedDiff, PatchBytesAreDecodedLossily) {
  // Record "a" pairs with a patch that ends in a lone lead byte; the byte is replaced with R in
  // the stored patch.
  auto d = parse_combined_diff_z("1\t0\ta\0\0"s + patch("a", "+\xC3\n"), false);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->patches.at(0), patch("a", "+" + R + "\n"));
}

TEST(GitCombinedDiff, ACutInsideTheNumstatSectionFailsStrictlyAndKeepsWholeRecordsLossily) {
  const std::string cut = "1\t1\ta\0" "2\t0\tb\0" "3\t3\tpartial-na"s;
  // The strict reader fails when the cut falls before the numstat block's end.
  auto strict = parse_combined_diff_z(cut, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "diff output truncated inside the numstat section");

  // The lossy reader keeps the two whole records, drops "partial-na" and still gives one `none`
  // patch slot per kept record.
  auto lossy = parse_combined_diff_z_lossy(cut, true);
  EXPECT_EQ(lossy.numstat, (std::vector<NumstatEntry>{{"a", n(1), n(1)}, {"b", n(2), n(0)}}));
  EXPECT_EQ(lossy.patches, (std::vector<std::optional<std::string>>{none, none}));
  // With no NUL at all, not even one numstat record is complete.
  EXPECT_TRUE(parse_combined_diff_z_lossy("no nul at all", true).numstat.empty());
}

GitRefV2 head() { return {"HEAD", GitRefKindV2::Head}; }
GitRefV2 local(const char* s) { return {s, GitRefKindV2::LocalBranch}; }
GitRefV2 remote(const char* s) { return {s, GitRefKindV2::RemoteBranch}; }
GitRefV2 tag(const char* s) { return {s, GitRefKindV2::Tag}; }

TEST(GitLogRecords, DecorationsMapByNamespace) {
  struct Case {
    std::string input;
    std::vector<GitRefV2> expected;
  };
  // "HEAD -> x" yields HEAD and then x. Names are split on comma-space, so "refs/heads/a,b" stays
  // one branch. Namespaces other than heads, remotes and tags, such as refs/stash and refs/notes,
  // are dropped.
  const Case cases[] = {
      {"", {}},
      {"HEAD", {head()}},
      {"HEAD -> refs/heads/main, refs/remotes/origin/main, tag: refs/tags/v1.2, refs/stash, refs/heads/dev",
       {head(), local("main"), remote("origin/main"), tag("v1.2"), local("dev")}},
      {"refs/tags/light", {tag("light")}},
      {"refs/remotes/origin/HEAD", {remote("origin/HEAD")}},
      // The tag rule is not applied behind an attached HEAD.
      {"HEAD -> tag: refs/tags/x", {head()}},
      {"refs/notes/commits, HEAD", {head()}},
      {"refs/heads/a,b", {local("a,b")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_decorations(c.input), c.expected);
  }
}

TEST(GitLogRecords, EightFieldsPerCommitAndAnIncompleteTailDropped) {
  // A record is eight NUL-terminated fields: oid, space-separated parents, author name, author
  // email, authored time, committed time, subject and decorations. The root commit has an empty
  // parents field and an empty decorations field.
  const std::string merge = "m1\0p1 p2\0Ann\0ann@x\0" "2024-01-02T03:04:05+01:00\0" "2024-01-02T03:04:06+01:00\0Merge x\0HEAD -> refs/heads/main\0"s;
  const std::string root = "r0\0\0Bob\0bob@x\0t1\0t2\0first, subject\0\0"s;
  auto commits = parse_log_v2(merge + root);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].oid, "m1");
  EXPECT_EQ(commits[0].parents, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(commits[0].author_name, "Ann");
  EXPECT_EQ(commits[0].author_email, "ann@x");
  EXPECT_EQ(commits[0].authored_at, "2024-01-02T03:04:05+01:00");
  EXPECT_EQ(commits[0].committed_at, "2024-01-02T03:04:06+01:00");
  EXPECT_EQ(commits[0].subject, "Merge x");
  EXPECT_EQ(commits[0].refs, (std::vector<GitRefV2>{head(), local("main")}));
  EXPECT_TRUE(commits[1].parents.empty());
  EXPECT_EQ(commits[1].subject, "first, subject");
  EXPECT_TRUE(commits[1].refs.empty());

  // A cap anywhere inside the second record keeps only the first.
  for (size_t cut = merge.size(); cut < merge.size() + root.size(); ++cut) {
    EXPECT_EQ(parse_log_v2(std::string_view(merge + root).substr(0, cut)).size(), 1u) << cut;
  }
  EXPECT_TRUE(parse_log_v2("").empty());
  // Removing just the last NUL from a single record leaves nothing.
  EXPECT_TRUE(parse_log_v2(std::string_view(merge).substr(0, merge.size() - 1)).empty());
}

TEST(GitLogCursor, ReaderAcceptsExactlyWhatTheWriterCouldWrite) {
  const std::string id40 = "0123456789abcdef0123456789abcdef01234567";
  std::string tips32 = "abcd";
  for (int i = 1; i < 32; ++i) tips32 += ",abcd";
  const std::string tips33 = tips32 + ",abcd";
  struct Case {
    std::string text;
    std::optional<CursorV2> expected;
  };
  // The accepted form is "v2:", then 1 to 32 comma-separated tips of 4 to 64 hex digits (case
  // kept), then ":" and a u64 offset with at most one '+'. For example, "abc" has 3 digits and is
  // refused, while 64 'f's are accepted and 65 are not.
  const Case cases[] = {
      {"v2:a1b2c3d:100", CursorV2{{"a1b2c3d"}, 100}},
      {"v2:a1b2c3d:+100", CursorV2{{"a1b2c3d"}, 100}},
      {"v2:A1B2C3D:100", CursorV2{{"A1B2C3D"}, 100}},
      {"v2:a1b2c3d,e4f5a6b:0", CursorV2{{"a1b2c3d", "e4f5a6b"}, 0}},
      {"v2:" + id40 + ":18446744073709551615", CursorV2{{id40}, UINT64_MAX}},
      {"v2:" + std::string(64, 'f') + ":1", CursorV2{{std::string(64, 'f')}, 1}},
      {"v2:" + tips32 + ":5", CursorV2{std::vector<std::string>(32, "abcd"), 5}},
      {"v2:" + tips33 + ":5", none},
      {"v2:" + std::string(65, 'f') + ":1", none},
      {"v2::100", none},
      {"v2:a1b:100", none},
      {"v2:abc:0", none},
      {"v2:a1b2c3d:-1", none},
      {"v2:a1b2c3d:", none},
      {"v2:a1b2c3d:++5", none},
      {"v2:a1b2c3d:+", none},
      {"v2:a1b2c3d: 5", none},
      {"v2:a1b2c3d:18446744073709551616", none},
      {"v2:a1b2c3d,:5", none},
      {"v2:,a1b2c3d:5", none},
      {"v2:a1b2c3g:5", none},
      {"v2:a1b2:c3d4:5", none},
      {"v1:a1b2c3d:100", none},
      {"v2:", none},
      {"v2", none},
      {"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_cursor_v2(c.text), c.expected);
  }
}

TEST(GitLogCursor, WriterAdvancesTheOffsetAndSaturates) {
  const std::vector<std::string> two{"a1b2c3d", "e4f5a6b"};
  // The offset written is the sum of the second and fourth arguments, here 50 + 50 = 100. When the
  // first argument is false, no cursor is written.
  EXPECT_EQ(format_cursor_v2(true, 50, two, 50), "v2:a1b2c3d,e4f5a6b:100");
  EXPECT_EQ(format_cursor_v2(false, 50, two, 50), std::nullopt);
  EXPECT_EQ(format_cursor_v2(true, 7, {"abcd"}, UINT64_MAX), "v2:abcd:18446744073709551615");
  // The sum is capped at UINT64_MAX and does not wrap: UINT64_MAX - 1 plus 2 is written as
  // 18446744073709551615.
  EXPECT_EQ(format_cursor_v2(true, 2, {"abcd"}, UINT64_MAX - 1), "v2:abcd:18446744073709551615");
  // With a zero count and a zero offset, a cursor is still written, at offset 0.
  EXPECT_EQ(format_cursor_v2(true, 0, {"abcd"}, 0), "v2:abcd:0");
  // No tips makes a cursor the reader refuses.
  auto empty = format_cursor_v2(true, 3, {}, 4);
  EXPECT_EQ(empty, "v2::7");
  EXPECT_EQ(parse_cursor_v2(*empty), std::nullopt);
  // What the writer makes, the reader takes back.
  auto back = parse_cursor_v2(*format_cursor_v2(true, 50, two, 50));
  EXPECT_EQ(back, (CursorV2{two, 100}));
}

}  // namespace
}  // namespace zorv::git
