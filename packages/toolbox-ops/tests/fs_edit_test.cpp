// fs.edit_replace: finding and replacing occurrences, the guard, and what
// is refused before anything is read or written.

#include <chrono>

#include "fs/edit_replace.hpp"
#include "fs_ops_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;
using nlohmann::json;
using testing::FsOpsTest;
using testing::kNoUnprivilegedUser;

// One table row: the text, needle and replacement, whether replace_all is set, the expected number
// of occurrences, and the text expected after the edit.
struct TextCase {
  std::string content;
  std::string needle;
  std::string replacement;
  bool all;
  uint64_t count;
  std::string edited;  // when the edit goes ahead
};

// Each row's count comes from find_occurrences, and matches never overlap. In "aaa" the match at 0
// consumes bytes 0 and 1, so only one "aa" is found and the result is "ba". An empty needle
// matches at every code-point boundary: "ab" has boundaries 0, 1 and 2, so it gets three matches
// and becomes "-a-b-". "h\xC3\xA9llo" has five code points and so six boundaries, and an empty
// replacement leaves it unchanged.
TEST(FsEditText, OccurrencesDoNotOverlapAndAnEmptyNeedleSitsAtCodePointBoundaries) {
  const TextCase cases[] = {
      {"aaa", "aa", "b", false, 1, "ba"},
      {"aaaa", "aa", "b", true, 2, "bb"},
      {"x.y.z", ".", "", true, 2, "xyz"},
      {"one two one", "one", "1", true, 2, "1 two 1"},
      {"one two", "two", "one two", false, 1, "one one two"},  // inserted text is not searched again
      {"abc", "abc", "abc", false, 1, "abc"},
      {"abc", "d", "x", true, 0, ""},
      {"", "", "new", false, 1, "new"},
      {"ab", "", "-", true, 3, "-a-b-"},
      // "é" and "€" are one code point each, two and three bytes long.
      {"\xC3\xA9\xE2\x82\xAC", "", "|", true, 3, "|\xC3\xA9|\xE2\x82\xAC|"},
      {"h\xC3\xA9llo", "", "", true, 6, "h\xC3\xA9llo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.content).dump() + " / " + json(c.needle).dump());
    const Occurrences found = find_occurrences(c.content, c.needle);
    EXPECT_EQ(found.count, c.count);
    // Rows the operation would refuse (no match, or several matches without replace_all) stop
    // after the count, so their edited text is never compared.
    if (c.count == 0 || (c.count > 1 && !c.all)) continue;
    // The replacement is given the Occurrences found in this same content for this same needle,
    // together with the all flag.
    EXPECT_EQ(replace_occurrences(c.content, c.needle, c.replacement, found, c.all).view(), c.edited);
  }
}

// The content is 8 MiB of 'a' and the needle is 64 KiB of 'a' followed by 'b'. A naive search
// compares about 65536 bytes at each of about 8 million starts, roughly 5e11 comparisons. A linear
// search reads each byte a bounded number of times, so it stays well under the bound.
TEST(FsEditText, TheSearchStaysLinearOnRepetitiveText) {
  // Quadratic searches spend hours here: every position of the content
  // matches the needle up to its last byte.
  const std::string content(8 << 20, 'a');
  const std::string needle = std::string(64 << 10, 'a') + "b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(find_occurrences(content, needle).count, 0u);
  // steady_clock is monotonic, so changes to the wall clock cannot shorten or lengthen the
  // measured time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

class FsEdit : public FsOpsTest {
 protected:
  // new_string defaults to "NEW" so most tests can omit it. The answer is the operation's
  // serialised output: a JSON dump on success, or "code: message" text on failure.
  std::string edit(json input) const {
    if (!input.contains("new_string")) input["new_string"] = "NEW";
    return run<FsEditReplaceOperationV2>(input);
  }
  // The read_token is minted from the file when this is called. Callers therefore build the
  // expected answer after the edit, so that it carries the rewritten file's token.
  json replaced(const std::string& rel, uint64_t start_line, uint64_t replacements) const {
    return {{"variant", "replaced"},
            {"path", at(rel)},
            {"start_line", start_line},
            {"replacements", replacements},
            {"read_token", token(rel)}};
  }
  // A `replaced` answer, checked against the file as it is after the edit.
  ::testing::AssertionResult is_replaced(const std::string& out, const std::string& rel, uint64_t start_line,
                                         uint64_t replacements) const {
    // Both answers are compared as dumped strings, so every field, including its value and order,
    // must match exactly.
    const std::string expected = replaced(rel, start_line, replacements).dump();
    if (out == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << out << "\n    expected " << expected;
  }
  // This shape is for answers that carry only a variant and the absolute path, such as no_match
  // and not_found.
  json path_variant(const char* variant, const std::string& rel) const {
    return {{"variant", variant}, {"path", at(rel)}};
  }
};

TEST_F(FsEdit, ReplacesAUniqueOccurrenceAndReportsItsLine) {
  put("f.txt", "one\r\ntwo\nthe old text\nfour\n", 0640);
  const std::string out = edit({{"path", "f.txt"}, {"old_string", "old"}});
  EXPECT_TRUE(is_replaced(out, "f.txt", 3, 1));
  EXPECT_EQ(slurp("f.txt"), "one\r\ntwo\nthe NEW text\nfour\n");
  EXPECT_EQ(mode_of("f.txt"), 0640u);
}

// The edited file is a new one: it keeps the owner and group of the old one
// (the program runs as root here), and with them its set-id bits.
TEST_F(FsEdit, TheOwnerOfTheOldFileIsKept) {
  // Only root can chown a file to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  put("theirs", "the old text", 0644);
  ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
  // 04775 includes the set-user-id bit. After the edit, all of uid, gid and the full mode are
  // expected unchanged.
  ASSERT_EQ(::chmod(at("theirs").c_str(), 04775), 0);
  EXPECT_TRUE(is_replaced(edit({{"path", "theirs"}, {"old_string", "old"}}), "theirs", 1, 1));
  const struct stat st = lstat_of("theirs");
  EXPECT_EQ(slurp("theirs"), "the NEW text");
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 04775u);
}

// 40000 lines of 99 'x' plus '\n' make 4,000,000 bytes.
TEST_F(FsEdit, ALargeFileIsEditedWhole) {
  // Big enough for the buffers that are mapped rather than allocated.
  std::string line(99, 'x');
  line += '\n';
  std::string content;
  for (int i = 0; i < 40000; ++i) content += line;
  content.replace(content.size() - 50, 6, "MARKER");
  put("big.txt", content);
  EXPECT_TRUE(is_replaced(edit({{"path", "big.txt"}, {"old_string", "MARKER"}, {"new_string", "<a longer marker>"}}),
                          "big.txt", 40000, 1));
  content.replace(content.size() - 50, 6, "<a longer marker>");
  EXPECT_EQ(slurp("big.txt"), content);
  EXPECT_TRUE(is_replaced(edit({{"path", "big.txt"}, {"old_string", "x"}, {"new_string", ""}, {"replace_all", true}}),
                          "big.txt", 1, 3959994));
  // What remains is the 40000 newlines plus the 17-byte marker.
  EXPECT_EQ(slurp("big.txt").size(), 40000u + 17);
}

TEST_F(FsEdit, TheLineIsThatOfTheFirstOccurrence) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"Xrest\n", 1},
      {"a\nX\n", 2},
      {"a\n\n\nbX", 4},
      {"a\r\nb\r\nX", 3},
  };
  for (const auto& [content, line] : cases) {
    put("f.txt", content);
    EXPECT_TRUE(is_replaced(edit({{"path", "f.txt"}, {"old_string", "X"}}), "f.txt", line, 1)) << content;
  }
}

TEST_F(FsEdit, SeveralOccurrencesNeedReplaceAll) {
  put("f.txt", "x\nfoo\nfoo foo\n");
  // The count covers every occurrence, including two on one line. The refusal leaves the file
  // unchanged.
  EXPECT_EQ(edit({{"path", "f.txt"}, {"old_string", "foo"}}),
            json({{"variant", "multiple_matches"}, {"path", at("f.txt")}, {"count", 3}}).dump());
  EXPECT_EQ(slurp("f.txt"), "x\nfoo\nfoo foo\n");

  EXPECT_TRUE(is_replaced(edit({{"path", "f.txt"}, {"old_string", "foo"}, {"new_string", "b"}, {"replace_all", true}}),
                          "f.txt", 2, 3));
  EXPECT_EQ(slurp("f.txt"), "x\nb\nb b\n");

  // replace_all does not make zero occurrences a success; the answer is still no_match.
  EXPECT_EQ(edit({{"path", "f.txt"}, {"old_string", "zzz"}, {"replace_all", true}}),
            path_variant("no_match", "f.txt").dump());
}

TEST_F(FsEdit, AnEmptyNeedleOnAnEmptyFileWritesTheReplacement) {
  // An empty file has exactly one boundary, so an empty needle is a unique match there and the
  // replacement becomes the whole file.
  put("empty.txt", "");
  EXPECT_TRUE(
      is_replaced(edit({{"path", "empty.txt"}, {"old_string", ""}, {"new_string", "hello"}}), "empty.txt", 1, 1));
  EXPECT_EQ(slurp("empty.txt"), "hello");
  // Five code points, six places.
  EXPECT_EQ(edit({{"path", "empty.txt"}, {"old_string", ""}}),
            json({{"variant", "multiple_matches"}, {"path", at("empty.txt")}, {"count", 6}}).dump());
}

// The token changes even though the bytes are identical, which shows the file is written again
// rather than skipped.
TEST_F(FsEdit, AnUnchangedTextIsStillRewritten) {
  put("f.txt", "same");
  const json before = token("f.txt");
  EXPECT_TRUE(is_replaced(edit({{"path", "f.txt"}, {"old_string", "same"}, {"new_string", "same"}}), "f.txt", 1, 1));
  EXPECT_NE(token("f.txt"), before);
  EXPECT_TRUE(is_replaced(edit({{"path", "f.txt"}, {"old_string", "am"}, {"new_string", ""}}), "f.txt", 1, 1));
  EXPECT_EQ(slurp("f.txt"), "se");
}

TEST_F(FsEdit, EditsTheFileALinkLeadsTo) {
  dir("real");
  put("real/f.txt", "a b c", 0600);
  link("real/f.txt", "via");
  // A token minted for the link's target is accepted when the edit goes through the link. The
  // answer still names "via" as given.
  EXPECT_TRUE(is_replaced(edit({{"path", "via"}, {"old_string", "b"}, {"expected_read_token", token("real/f.txt")}}),
                          "via", 1, 1));
  // The link itself stays a link, while its target receives the new text and keeps its 0600 mode.
  EXPECT_TRUE(S_ISLNK(lstat_of("via").st_mode));
  EXPECT_EQ(slurp("real/f.txt"), "a NEW c");
  EXPECT_EQ(mode_of("real/f.txt"), 0600u);
}

TEST_F(FsEdit, WhatCannotBeStatedIsNotFoundAndAStaleTokenStopsBeforeTheRead) {
  put("f.txt", "content");
  put("bad.txt", "\xFF\xFE");
  link("missing", "dangling");
  // "f.txt/below" goes through a regular file, yet it reads as not_found just like a missing path.
  // The token "1:1:1" has size field 1, while f.txt and bad.txt are 7 and 2 bytes, so it can never
  // match. The stale_read answer therefore comes before any search or UTF-8 check.
  const std::pair<json, json> cases[] = {
      {{{"path", "missing"}, {"old_string", "x"}, {"expected_read_token", "1:1:1"}},
       path_variant("not_found", "missing")},
      {{{"path", "dangling"}, {"old_string", "x"}}, path_variant("not_found", "dangling")},
      {{{"path", "f.txt/below"}, {"old_string", "x"}}, path_variant("not_found", "f.txt/below")},
      // Stale, whether or not the text occurs, and before invalid UTF-8 is seen.
      {{{"path", "f.txt"}, {"old_string", "absent"}, {"expected_read_token", "1:1:1"}},
       {{"variant", "stale_read"}, {"current_token", token("f.txt")}}},
      {{{"path", "bad.txt"}, {"old_string", "x"}, {"expected_read_token", "1:1:1"}},
       {{"variant", "stale_read"}, {"current_token", token("bad.txt")}}},
  };
  // None of these cases touches f.txt.
  for (const auto& [input, expected] : cases) EXPECT_EQ(edit(input), expected.dump()) << input.dump();
  EXPECT_EQ(slurp("f.txt"), "content");
}

TEST_F(FsEdit, OnlyRegularFilesOfValidUtf8AreRead) {
  put("bad.txt", "ok \xC3(");
  dir("d");
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(socket_file("sock"));

  // The UTF-8 failure, the EISDIR and the ENXIO texts are the system's or reader's messages. The
  // FIFO and the /dev/zero device are refused with the operation's own "not a regular file" text.
  const std::pair<std::string, std::string> cases[] = {
      {at("bad.txt"), "Failed to read " + at("bad.txt") + ": stream did not contain valid UTF-8"},
      {at("d"), "Failed to read " + at("d") + ": Is a directory (os error 21)"},
      // Neither would ever finish: a FIFO without a writer blocks, a device
      // such as /dev/zero never ends.
      {at("fifo"), "Failed to read " + at("fifo") + ": not a regular file"},
      {"/dev/zero", "Failed to read /dev/zero: not a regular file"},
      {at("sock"), "Failed to read " + at("sock") + ": No such device or address (os error 6)"},
  };
  for (const auto& [path, message] : cases) {
    EXPECT_EQ(edit({{"path", path}, {"old_string", "x"}}), "io_error: " + message);
  }
  // Invalid UTF-8 is refused before anything is written.
  EXPECT_EQ(slurp("bad.txt"), "ok \xC3(");
}

TEST_F(FsEdit, PermissionRefusalsAreIoErrors) {
  dir("ro", 0555);
  put("ro/f.txt", "old", 0644);
  put("secret.txt", "old", 0600);
  // as_nobody runs the callback as an unprivileged user and returns an empty optional when it
  // cannot. Both edits share one run, joined by a newline.
  auto out = testing::as_nobody([&] {
    return edit({{"path", "ro/f.txt"}, {"old_string", "old"}}) + "\n" +
           edit({{"path", "secret.txt"}, {"old_string", "old"}});
  });
  if (!out) GTEST_SKIP() << kNoUnprivilegedUser;
  // ro/f.txt is readable (0644), so the read succeeds. Creating the temporary file in the 0555
  // directory fails instead. Its name continues after ".tmp", which is why only the prefix is
  // checked.
  const std::string write_failure = "io_error: Failed to write " + at("ro/f.txt") +
                                    ": Permission denied (os error 13) at path \"" + at("ro") + "/.tmp";
  EXPECT_TRUE(out->starts_with(write_failure)) << *out;
  // secret.txt is 0600 and owned by another user, so this edit fails at the read.
  EXPECT_TRUE(out->ends_with("\nio_error: Failed to read " + at("secret.txt") + ": Permission denied (os error 13)"))
      << *out;
  EXPECT_EQ(slurp("ro/f.txt"), "old");
}

TEST_F(FsEdit, InputIsAnObjectOrAnArrayOfExactlyFiveFields) {
  put("f.txt", "abc");
  // The array form is positional: path, old_string, new_string, replace_all, and a fifth field
  // that may be null.
  EXPECT_TRUE(
      is_replaced(run<FsEditReplaceOperationV2>(json::array({"f.txt", "b", "B", false, nullptr})), "f.txt", 1, 1));
  EXPECT_EQ(run<FsEditReplaceOperationV2>(json::array({"f.txt", "b", "B", false})),
            "invalid_input: invalid fs.edit_replace input: invalid length 4, expected struct FsEditReplaceInputV1 "
            "with 5 elements");
  // Without the edit helper nothing fills in new_string, so its absence is an input error.
  EXPECT_EQ(run<FsEditReplaceOperationV2>({{"path", "f.txt"}, {"old_string", "a"}}),
            "invalid_input: invalid fs.edit_replace input: missing field `new_string`");
  // Only the five-element array edit changed the file.
  EXPECT_EQ(slurp("f.txt"), "aBc");
}

TEST(FsEditSchema, CatalogueEntryAndDocuments) {
  EXPECT_EQ(testing::catalogue_row(7), "fs.edit_replace v2: FsEditReplaceInputV1 -> FsEditReplaceResultV2");
  const auto schema = testing::schema_at(7);
  // replace_all and the fifth field are optional, so only these three fields are required.
  EXPECT_EQ(schema.input["required"], json({"path", "old_string", "new_string"}));
  EXPECT_FALSE(schema.input["properties"]["old_string"].contains("description"));
  EXPECT_EQ(
      testing::variant_shapes(schema.result),
      (std::vector<std::string>{
          "replaced [FsEditReplacedV1]: variant path start_line replacements",
          "no_match [FsEditNoMatchV2]: variant path", "multiple_matches [FsEditMultipleMatchesV2]: variant path count",
          "stale_read [FsEditStaleReadV1]: variant", "not_found [FsEditNotFoundV2]: variant path"}));
  // oneOf keeps the variant order listed above, so index 0 is replaced and index 2 is
  // multiple_matches.
  const json& replaced = schema.result["oneOf"][0]["properties"];
  // The minimums follow the variants: replaced always has a line and at least one replacement.
  // Zero matches is no_match and one is a replace, so multiple_matches starts at 2.
  EXPECT_EQ(replaced["start_line"]["minimum"], 1);
  EXPECT_EQ(replaced["replacements"]["minimum"], 1);
  EXPECT_EQ(schema.result["oneOf"][2]["properties"]["count"]["minimum"], 2);
  EXPECT_EQ(schema.result["description"],
            "Result of `fs.edit_replace` v2 — v1 with the resolved absolute path\non every path-bearing variant, so a "
            "relative path that resolved\nagainst an unexpected workdir is diagnosable from the result alone");
}

}  // namespace
}  // namespace zorv::fs
