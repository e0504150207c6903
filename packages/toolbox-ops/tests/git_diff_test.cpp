// git.diff against real repositories built by the installed git.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "git_support.hpp"

namespace zorv::git {
namespace {

using testing::kGitDiff;

using nlohmann::json;
using testing::GitTest;


// Each test starts from a fresh repository "r".
class GitDiff : public GitTest {
 protected:
  // The base SetUp must finish without a fatal failure before init runs inside its root.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GitTest::SetUp());
    init("r");
  }
  // Forces path to "r"; an error result is recorded as a failure with its text, and a null json is
  // returned so the test goes on.
  json diff(json input) {
    input["path"] = "r";
    auto out = run_op(kGitDiff, std::move(input));
    EXPECT_TRUE(out) << testing::show(out);
    return out ? *out : json();
  }
  // Paths in reply order, which the tests use to check sorting.
  static std::vector<std::string> paths_of(const json& r) {
    std::vector<std::string> out;
    for (const auto& e : r["entries"]) out.push_back(e["path"]);
    return out;
  }
};

TEST_F(GitDiff, RevisionsAreCheckedBeforeGitRuns) {
  const std::string bad_to = "invalid_input: to must be a rev name or commit id (no leading '-', no control bytes)";
  const std::string bad_from = "invalid_input: from must be a rev name or commit id (no leading '-', no control bytes)";
  struct Case {
    json input;
    std::string expected;
  };
  // Traces: "to" fails on a leading '-', on empty, on 1025 bytes (1024 passes on to not_a_repo)
  // and on tab or DEL; "to" is checked before "from"; non-ASCII UTF-8 reaches git and is simply
  // unknown; the 512-path cap is checked before the repository is looked for.
  const Case cases[] = {
      {{{"path", "nowhere"}, {"to", "-x"}}, bad_to},
      {{{"path", "nowhere"}, {"to", ""}}, bad_to},
      {{{"path", "nowhere"}, {"to", std::string(1025, 'a')}}, bad_to},
      {{{"path", "nowhere"}, {"to", "HEAD\t"}}, bad_to},
      {{{"path", "nowhere"}, {"to", "HEAD\x7f"}}, bad_to},
      {{{"path", "nowhere"}, {"to", "-x"}, {"from", "-y"}}, bad_to},
      {{{"path", "nowhere"}, {"to", "HEAD"}, {"from", "--output=/tmp/x"}}, bad_from},
      {{{"path", "nowhere"}, {"to", std::string(1024, 'a')}}, R"({"variant":"not_a_repo"})"},
      {{{"path", "r"}, {"to", "br\xc3\xbc" "cke"}}, R"({"variant":"unknown_rev","which":"to"})"},
      {{{"path", "nowhere"}, {"to", "HEAD"}, {"paths", std::vector<std::string>(513, "a")}},
       "invalid_input: paths exceeds the 512-entry cap"},
      {{{"path", "r"}}, "invalid_input: invalid git.diff input: missing field `to`"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 80 characters since some inputs hold 1025 bytes or 513 paths.
    SCOPED_TRACE(c.input.dump().substr(0, 80));
    EXPECT_EQ(call(kGitDiff, c.input), c.expected);
  }
}

TEST_F(GitDiff, UnknownSidesAreNamedToFirst) {
  commit("r", "one");
  // With both sides unknown only "to" is named, so "to" is resolved first.
  EXPECT_EQ(diff({{"to", "nope"}, {"from", "nope"}}).dump(), R"({"variant":"unknown_rev","which":"to"})");
  EXPECT_EQ(diff({{"to", "HEAD"}, {"from", "nope"}}).dump(), R"({"variant":"unknown_rev","which":"from"})");
  // A tree is not a commit.
  EXPECT_EQ(diff({{"to", "HEAD^{tree}"}}).dump(), R"({"variant":"unknown_rev","which":"to"})");
}

TEST_F(GitDiff, ARootCommitIsDiffedAgainstTheEmptyTree) {
  put("r/a.txt", "x\n");
  const std::string c1 = commit("r", "root");
  // A root commit has no parent: from_oid is null, the file is "added" against the empty tree, and
  // truncated_at is null when nothing was cut.
  EXPECT_EQ(diff({{"to", "HEAD"}}).dump(),
            R"({"entries":[{"additions":1,"binary":false,"deletions":0,"kind":"added","orig_path":null,)"
            R"("patch":"diff --git a/a.txt b/a.txt\nnew file mode 100644\nindex 0000000..587be6b\n--- /dev/null\n)"
            R"(+++ b/a.txt\n@@ -0,0 +1 @@\n+x\n","patch_omitted":false,"path":"a.txt"}],"from_oid":null,"root":")" +
                root_ + R"(/r","to_oid":")" + c1 + R"(","truncated_at":null,"variant":"diff"})");
}

TEST_F(GitDiff, EachKindOfChangeBetweenTwoCommits) {
  put("r/edit.txt", "one\ntwo\n");
  put("r/old.txt", "some text that moves\nwith a second line\n");
  put("r/gone.txt", "bye\n");
  put("r/run.sh", "echo hi\n");
  // The length is passed because the content starts with NUL bytes.
  put("r/logo.bin", std::string("\0\1\2binary", 9));
  put("r/kind", "was a file\n");
  const std::string base = commit("r", "base");
  put("r/edit.txt", "one\nTWO\n");
  git("r", {"mv", "old.txt", "new.txt"});
  git("r", {"rm", "-q", "gone.txt", "kind"});
  ::chmod(at("r/run.sh").c_str(), 0755);
  put("r/logo.bin", std::string("\0\3\4binary", 9));
  put("r/added.txt", "hello\n");
  const std::string next = commit("r", "next");

  // Without "from" the diff runs from to's parent, base.
  const json r = diff({{"to", "HEAD"}});
  EXPECT_EQ(r["from_oid"], base);
  EXPECT_EQ(r["to_oid"], next);
  // Entries sort by path; the rename appears once, under its new name.
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"added.txt", "edit.txt", "gone.txt", "kind", "logo.bin", "new.txt",
                                                   "run.sh"}));
  struct Want {
    const char* kind;
    json additions, deletions;
    bool binary, has_patch;
  };
  // A pure rename and a mode-only change have 0/0 and no patch; the binary file has null counts
  // and no patch, and none counts as omitted since no budget left them out.
  const Want want[] = {
      {"added", 1, 0, false, true},   {"modified", 1, 1, false, true}, {"deleted", 0, 1, false, true},
      {"deleted", 0, 1, false, true}, {"modified", nullptr, nullptr, true, false},
      {"renamed", 0, 0, false, false}, {"modified", 0, 0, false, false},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const json& e = r["entries"][i];
    SCOPED_TRACE(e.dump());
    EXPECT_EQ(e["kind"], want[i].kind);
    EXPECT_EQ(e["additions"], want[i].additions);
    EXPECT_EQ(e["deletions"], want[i].deletions);
    EXPECT_EQ(e["binary"], want[i].binary);
    EXPECT_EQ(e["patch"].is_string(), want[i].has_patch);
    EXPECT_EQ(e["patch_omitted"], false);
  }
  EXPECT_EQ(r["entries"][5]["orig_path"], "old.txt");
  EXPECT_EQ(r["entries"][1]["patch"],
            "diff --git a/edit.txt b/edit.txt\nindex 814f4a4..879de50 100644\n--- a/edit.txt\n+++ b/edit.txt\n"
            "@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n");

  // The reverse range, by explicit sides.
  const json back = diff({{"from", next.substr(0, 10)}, {"to", base}});
  // The 10-digit prefix comes back as the full id; reversed, added.txt becomes a deletion.
  EXPECT_EQ(back["from_oid"], next);
  EXPECT_EQ(back["entries"][0]["kind"], "deleted");
  EXPECT_EQ(back["entries"][0]["path"], "added.txt");
}

TEST_F(GitDiff, ACommitThatTurnsAFileIntoALinkKeepsEveryOtherPatch) {
  // Names with a space and with a two-byte UTF-8 letter test quoting.
  for (const char* p : {"a.txt", "b c.txt", "z\xC3\xA9.txt"}) put(std::string("r/") + p, "old\n");
  put("r/link", "one\n");
  // A renamed file's header names two paths; its record names the new one.
  put("r/move me.txt", "1\n2\n3\n4\n5\n6\n7\n8\nold\n");
  commit("r", "base");
  for (const char* p : {"a.txt", "b c.txt", "z\xC3\xA9.txt"}) put(std::string("r/") + p, "old\nnew\n");
  std::filesystem::remove(at("r/link"));
  std::filesystem::create_symlink("a.txt", at("r/link"));
  git("r", {"mv", "move me.txt", "moved.txt"});
  put("r/moved.txt", "1\n2\n3\n4\n5\n6\n7\n8\nold\nnew\n");
  commit("r", "next");

  const json r = diff({{"to", "HEAD"}});
  // Order is by bytes: 0xC3 sorts after every ASCII name.
  EXPECT_EQ(paths_of(r), (std::vector<std::string>{"a.txt", "b c.txt", "link", "moved.txt", "z\xC3\xA9.txt"}));
  EXPECT_EQ(r["entries"][3]["kind"], "renamed");
  // A rename with an edit keeps its patch and git's similarity header; git follows a name with a
  // space by a tab on the "---" line.
  EXPECT_EQ(r["entries"][3]["patch"],
            "diff --git a/move me.txt b/moved.txt\nsimilarity index 83%\nrename from move me.txt\nrename to moved.txt\n"
            "index 9e42bea..9780c3b 100644\n--- a/move me.txt\t\n+++ b/moved.txt\n@@ -7,3 +7,4 @@\n 7\n 8\n old\n+new\n");
  for (size_t i : {0, 1, 4}) {
    const json& e = r["entries"][i];
    EXPECT_EQ(e["patch_omitted"], false) << e;
    ASSERT_TRUE(e["patch"].is_string()) << e;
    EXPECT_TRUE(e["patch"].get<std::string>().ends_with("@@ -1 +1,2 @@\n old\n+new\n")) << e;
  }
  // A file turned into a symlink is type_changed, and its patch holds the deletion of the old file
  // and the addition of the link.
  EXPECT_EQ(r["entries"][2]["kind"], "type_changed");
  EXPECT_EQ(r["entries"][2]["patch"],
            "diff --git a/link b/link\ndeleted file mode 100644\nindex 5626abf..0000000\n--- a/link\n+++ /dev/null\n"
            "@@ -1 +0,0 @@\n-one\ndiff --git a/link b/link\nnew file mode 120000\nindex 0000000..8d14cbf\n"
            "--- /dev/null\n+++ b/link\n@@ -0,0 +1 @@\n+a.txt\n\\ No newline at end of file\n");
  // The patch header quotes the non-ASCII name with octal escapes, while the entry's path stays
  // raw UTF-8.
  EXPECT_EQ(r["entries"][4]["patch"],
            "diff --git \"a/z\\303\\251.txt\" \"b/z\\303\\251.txt\"\nindex 3367afd..df082d3 100644\n"
            "--- \"a/z\\303\\251.txt\"\n+++ \"b/z\\303\\251.txt\"\n@@ -1 +1,2 @@\n old\n+new\n");
}

TEST_F(GitDiff, BudgetAndPathFilter) {
  std::string big;
  for (int i = 0; i < 80; ++i) big += "line " + std::to_string(i) + " of a file that changes a lot\n";
  put("r/a.txt", big);
  put("r/b.txt", "b\n");
  put("r/c d.txt", "c\n");
  commit("r", "base");
  // Upper-casing changes every line, giving a.txt 80 additions and 80 deletions.
  for (auto& ch : big) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  put("r/a.txt", big);
  put("r/b.txt", "B\n");
  put("r/c d.txt", "C\n");
  git("r", {"mv", "b.txt", "b2.txt"});
  commit("r", "next");

  const json full = diff({{"to", "HEAD"}});
  // "b" to "B" shares no line, so git does not pair them as a rename: b.txt is deleted and b2.txt
  // added.
  ASSERT_EQ(paths_of(full), (std::vector<std::string>{"a.txt", "b.txt", "b2.txt", "c d.txt"}));
  // c's patch length from the unlimited run sizes the tight budget below.
  const size_t c_len = full["entries"][3]["patch"].get<std::string>().size();

  // a comes first and does not fit; the later, smaller c still does.
  const json tight = diff({{"to", "HEAD"}, {"patch_budget_bytes", c_len + 5}});
  EXPECT_EQ(tight["entries"][0]["patch_omitted"], true);
  // An omitted patch keeps its line counts.
  EXPECT_EQ(tight["entries"][0]["additions"], 80);
  EXPECT_EQ(tight["entries"][3]["patch"], full["entries"][3]["patch"]);

  const json zero = diff({{"to", "HEAD"}, {"patch_budget_bytes", 0}});
  for (const auto& e : zero["entries"]) {
    EXPECT_EQ(e["patch"], nullptr);
    // Only entries with changed lines had a patch to leave out.
    EXPECT_EQ(e["patch_omitted"], e["additions"] != 0 || e["deletions"] != 0) << e.dump();
  }

  // The filter takes paths literally, blanks included; a rename seen from
  // one side only is an add or a delete.
  const json some = diff({{"to", "HEAD"}, {"paths", {"c d.txt", "b2.txt"}}});
  // With only b2.txt in the filter, its old side is not seen, so it is an addition.
  EXPECT_EQ(paths_of(some), (std::vector<std::string>{"b2.txt", "c d.txt"}));
  EXPECT_EQ(some["entries"][0]["kind"], "added");
  EXPECT_EQ(diff({{"to", "HEAD"}, {"paths", {"*.txt"}}})["entries"], json::array());
  // Equal sides give no entries and nothing truncated.
  EXPECT_EQ(diff({{"to", "HEAD"}, {"from", "HEAD"}})["entries"], json::array());
  EXPECT_EQ(diff({{"to", "HEAD"}, {"from", "HEAD"}})["truncated_at"], nullptr);
}

TEST_F(GitDiff, AListingPast5000EntriesKeepsTheSmallestPaths) {
  commit("r", "empty");
  for (int i = 0; i < 6000; ++i) {
    char name[32];
    // Names fall as i rises: i=0 writes f05999, and i=1000 writes f04999 with the one line "1000".
    std::snprintf(name, sizeof name, "r/f%05d", 5999 - i);
    put(name, std::to_string(i) + "\n");
  }
  commit("r", "many");
  const json r = diff({{"to", "HEAD"}});
  // 6000 added files exceed the listing cap, so 5000 entries come back and truncated_at says where
  // the cut fell.
  ASSERT_EQ(r["entries"].size(), 5000u);
  EXPECT_EQ(r["truncated_at"], 5000);
  EXPECT_EQ(r["entries"][0]["path"], "f00000");
  EXPECT_EQ(r["entries"][4999]["path"], "f04999");
  // Each file holds one line, so one addition.
  EXPECT_EQ(r["entries"][4999]["additions"], 1);
}

}  // namespace
}  // namespace zorv::git
