// git.working_tree against real repositories built by the installed git.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "git_support.hpp"

namespace zorv::git {
namespace {

using testing::kGitWorkingTree;

using nlohmann::json;
using testing::GitTest;
using testing::Ran;
using testing::run_in;


// Fixture whose every test starts with a freshly initialised repository "r" under the scratch
// root; paths given to put, git and commit are relative to that root.
class GitWorkingTree : public GitTest {
 protected:
  void SetUp() override {
    // Wrapped so that a fatal failure in the base setup ends the test here, before init runs.
    ASSERT_NO_FATAL_FAILURE(GitTest::SetUp());
    init("r");
  }
  // The result of a call that must succeed.
  json tree(json input) {
    // The failure is recorded with EXPECT rather than ASSERT, so the test goes on and the caller
    // gets a null json whose comparisons then fail one by one.
    auto out = run_op(kGitWorkingTree, std::move(input));
    EXPECT_TRUE(out) << testing::show(out);
    return out ? *out : json();
  }
  // Linear search of the result's entries by exact path; a miss records a failure and yields null,
  // so the caller's checks fail without ending the test.
  static json entry(const json& result, const std::string& path) {
    for (const auto& e : result["entries"]) {
      if (e["path"] == path) return e;
    }
    ADD_FAILURE() << "no entry " << path << " in " << result.dump();
    return json();
  }
  // `lines` numbered lines of text.
  static std::string lines(int n, const std::string& tag) {
    std::string s;
    for (int i = 0; i < n; ++i) s += tag + " line " + std::to_string(i) + " of some ordinary text\n";
    return s;
  }
};

TEST_F(GitWorkingTree, ACleanTreeAndPathsOutsideAnyRepository) {
  put("r/a.txt", "a\n");
  const std::string head = commit("r", "one");
  // Comparing the whole serialized answer pins every field: nulls for in_progress, truncated_at
  // and upstream in a repository with no remote, and root as the absolute scratch root plus "/r".
  EXPECT_EQ(call(kGitWorkingTree, {{"path", "r"}}),
            R"({"branch":"main","entries":[],"head_oid":")" + head +
                R"(","in_progress":null,"root":")" + root_ + R"(/r","truncated_at":null,"upstream":null,"variant":"working_tree"})");
  // Both a directory that does not exist and a plain directory outside any repository answer with
  // the not_a_repo variant alone.
  EXPECT_EQ(call(kGitWorkingTree, {{"path", "missing/dir"}}), R"({"variant":"not_a_repo"})");
  dir("plain");
  EXPECT_EQ(call(kGitWorkingTree, json::array({"plain"})), R"({"variant":"not_a_repo"})");
}

TEST_F(GitWorkingTree, EachKindOfChangeWithItsCountsAndPatch) {
  put("r/edit.txt", "one\ntwo\n");
  put("r/old.txt", lines(5, "moved"));
  put("r/gone.txt", "bye\n");
  put("r/run.sh", "echo hi\n");
  put("r/logo.bin", std::string("\0\1\2binary", 9));
  commit("r", "base");

  put("r/edit.txt", "one\nTWO\n");
  git("r", {"add", "edit.txt"});
  // The index now holds the "TWO" version while the working tree adds a third line, so the file is
  // changed on both sides.
  put("r/edit.txt", "one\nTWO\nthree\n");  // staged and then changed again
  git("r", {"mv", "old.txt", "new.txt"});
  git("r", {"rm", "-q", "gone.txt"});
  ::chmod(at("r/run.sh").c_str(), 0755);    // mode only
  put("r/logo.bin", std::string("\0\3\4binary", 9));
  put("r/untracked.txt", "x\ny\n");
  put("r/sub/deep.txt", "z\n");

  // The path is a subdirectory, yet entries cover the whole repository with paths relative to its
  // root, as sub/deep.txt shows.
  const json r = tree({{"path", "r/sub"}});
  ASSERT_EQ(r["variant"], "working_tree") << r.dump();
  std::vector<std::string> paths;
  for (const auto& e : r["entries"]) paths.push_back(e["path"]);
  // Entries come sorted by path, whatever the kind of change.
  EXPECT_EQ(paths, (std::vector<std::string>{"edit.txt", "gone.txt", "logo.bin", "new.txt", "run.sh", "sub/deep.txt",
                                             "untracked.txt"}));

  // The counts and patch span HEAD to the working tree, not just one side: "two" becomes "TWO" and
  // "three" is added, giving 2 additions and 1 deletion in one hunk.
  EXPECT_EQ(entry(r, "edit.txt"),
            json::parse(R"({"additions":2,"binary":false,"deletions":1,"orig_path":null,"patch_omitted":false,
              "path":"edit.txt","staged":"modified","unstaged":"modified",
              "patch":"diff --git a/edit.txt b/edit.txt\nindex 814f4a4..ddc897f 100644\n--- a/edit.txt\n+++ b/edit.txt\n@@ -1,2 +1,3 @@\n one\n-two\n+TWO\n+three\n"})"));
  const json gone = entry(r, "gone.txt");
  EXPECT_EQ(gone["staged"], "deleted");
  EXPECT_EQ(gone["unstaged"], nullptr);
  EXPECT_EQ(gone["deletions"], 1);
  const json moved = entry(r, "new.txt");
  EXPECT_EQ(moved["staged"], "renamed");
  EXPECT_EQ(moved["orig_path"], "old.txt");
  // A pure rename and a mode change have no lines to show.
  for (const char* p : {"new.txt", "run.sh"}) {
    const json e = entry(r, p);
    EXPECT_EQ(e["additions"], 0) << p;
    EXPECT_EQ(e["deletions"], 0) << p;
    EXPECT_EQ(e["patch"], nullptr) << p;
    EXPECT_EQ(e["patch_omitted"], false) << p;
  }
  EXPECT_EQ(entry(r, "run.sh")["unstaged"], "modified");
  const json bin = entry(r, "logo.bin");
  EXPECT_EQ(bin["binary"], true);
  // git's numstat has no line counts for a binary file, so additions is null rather than zero.
  EXPECT_EQ(bin["additions"], nullptr);
  EXPECT_EQ(bin["patch"], nullptr);
  EXPECT_EQ(bin["patch_omitted"], false);
  // An untracked file is diffed as new against /dev/null, so its two lines count as 2 additions.
  EXPECT_EQ(entry(r, "untracked.txt"),
            json::parse(R"({"additions":2,"binary":false,"deletions":0,"orig_path":null,"patch_omitted":false,
              "path":"untracked.txt","staged":null,"unstaged":"untracked",
              "patch":"diff --git a/untracked.txt b/untracked.txt\nnew file mode 100644\nindex 0000000..b77b4eb\n--- /dev/null\n+++ b/untracked.txt\n@@ -0,0 +1,2 @@\n+x\n+y\n"})"));
  EXPECT_EQ(entry(r, "sub/deep.txt")["unstaged"], "untracked");
}

TEST_F(GitWorkingTree, AFileThatBecameALinkCostsNoOtherPatch) {
  // git prints one numstat record and two sections for the link; the seven
  // edits around it, names with blanks and non-ASCII bytes among them, keep
  // their own patches.
  const std::vector<std::string> edited = {"a.txt", "b c.txt", "d\xC3\xA9.txt", "e\tf.txt",
                                           "m/n.txt", "x.txt", "z.txt"};
  // Every edited file starts as one line "old\n", so each patch must hold the same one-hunk change
  // checked below.
  for (const auto& p : edited) put("r/" + p, "old\n");
  put("r/link", "one\ntwo\n");
  put("r/move me.txt", "1\n2\n3\n4\n5\n6\n7\n8\nold\n");
  commit("r", "base");
  for (const auto& p : edited) put("r/" + p, "old\nnew\n");
  std::filesystem::remove(at("r/link"));
  // Replacing the regular file with a symlink makes git report a type change, with a deletion
  // section and a creation section under the same path.
  std::filesystem::create_symlink("a.txt", at("r/link"));
  // A staged rename, edited since: its header names both paths.
  git("r", {"mv", "move me.txt", "moved.txt"});
  put("r/moved.txt", "1\n2\n3\n4\n5\n6\n7\n8\nold\nnew\n");

  const json r = tree({{"path", "r"}});
  // Each neighbour of the link, whatever its name, must still carry its own hunk, so git's output
  // is split into per-file sections correctly around the link's two sections.
  for (const auto& p : edited) {
    const json e = entry(r, p);
    EXPECT_EQ(e["patch_omitted"], false) << p;
    ASSERT_TRUE(e["patch"].is_string()) << p;
    EXPECT_NE(e["patch"].get<std::string>().find("@@ -1 +1,2 @@\n old\n+new\n"), std::string::npos) << p;
  }
  const json moved = entry(r, "moved.txt");
  EXPECT_EQ(moved["orig_path"], "move me.txt");
  // The header keeps git's text verbatim, including the tab git writes after a name with a blank
  // in it.
  EXPECT_EQ(moved["patch"],
            "diff --git a/move me.txt b/moved.txt\nsimilarity index 83%\nrename from move me.txt\nrename to moved.txt\n"
            "index 9e42bea..9780c3b 100644\n--- a/move me.txt\t\n+++ b/moved.txt\n@@ -7,3 +7,4 @@\n 7\n 8\n old\n+new\n");
  const json link = entry(r, "link");
  EXPECT_EQ(link["unstaged"], "type_changed");
  // One addition for the link's target text and two deletions for the file's former two lines.
  EXPECT_EQ(link["additions"], 1);
  EXPECT_EQ(link["deletions"], 2);
  // Its patch is both sections: the file going, the link coming.
  EXPECT_EQ(link["patch"],
            "diff --git a/link b/link\ndeleted file mode 100644\nindex 814f4a4..0000000\n--- a/link\n+++ /dev/null\n"
            "@@ -1,2 +0,0 @@\n-one\n-two\ndiff --git a/link b/link\nnew file mode 120000\nindex 0000000..8d14cbf\n"
            "--- /dev/null\n+++ b/link\n@@ -0,0 +1 @@\n+a.txt\n\\ No newline at end of file\n");

  // Scoped to the link alone, and to a neighbour alone.
  EXPECT_EQ(entry(tree({{"path", "r"}, {"paths", {"link"}}}), "link")["patch"], link["patch"]);
  EXPECT_TRUE(entry(tree({{"path", "r"}, {"paths", {"x.txt"}}}), "x.txt")["patch"].is_string());
}

TEST_F(GitWorkingTree, TheBudgetIsSpentInPathOrderAndPatchesAreNeverCut) {
  put("r/a.txt", lines(60, "a"));
  put("r/b.txt", "b\n");
  put("r/c.txt", "c\n");
  commit("r", "base");
  put("r/a.txt", lines(60, "A"));  // a patch of some 7 KiB
  put("r/b.txt", "B\n");
  put("r/c.txt", "C\n");
  put("r/d.txt", "new\n");
  const json full = tree({{"path", "r"}});
  const size_t a_len = full["entries"][0]["patch"].get<std::string>().size();
  const size_t b_len = full["entries"][1]["patch"].get<std::string>().size();
  const size_t c_len = full["entries"][2]["patch"].get<std::string>().size();
  const size_t d_len = full["entries"][3]["patch"].get<std::string>().size();
  // Precondition for the trace below: a's patch alone is larger than b, c and d together, so a
  // budget of b + c + d - 1 cannot hold it.
  ASSERT_GT(a_len, b_len + c_len + d_len);

  // a does not fit; b and c do; the untracked d comes after every tracked
  // patch and finds too little left.
  const json r = tree({{"path", "r"}, {"patch_budget_bytes", b_len + c_len + d_len - 1}});
  const auto& e = r["entries"];
  EXPECT_EQ(e[0]["patch"], nullptr);
  EXPECT_EQ(e[0]["patch_omitted"], true);
  // Counts are still reported for a patch left out by the budget.
  EXPECT_EQ(e[0]["additions"], 60);
  EXPECT_EQ(e[1]["patch"], full["entries"][1]["patch"]);
  EXPECT_EQ(e[2]["patch"], full["entries"][2]["patch"]);
  EXPECT_EQ(e[3]["patch"], nullptr);
  EXPECT_EQ(e[3]["patch_omitted"], true);
  EXPECT_EQ(e[3]["additions"], 1);

  // Re-scoping fetches what the budget left out.
  const json again = tree({{"path", "r"}, {"paths", {"a.txt"}}, {"patch_budget_bytes", a_len}});
  ASSERT_EQ(again["entries"].size(), 1u);
  EXPECT_EQ(again["entries"][0]["patch"], full["entries"][0]["patch"]);

  // No budget: counts for tracked files, and no git run at all for
  // untracked ones.
  const json none = tree({{"path", "r"}, {"patch_budget_bytes", 0}});
  for (const auto& x : none["entries"]) {
    EXPECT_EQ(x["patch"], nullptr) << x.dump();
    EXPECT_EQ(x["patch_omitted"], true) << x.dump();
  }
  EXPECT_EQ(none["entries"][0]["additions"], 60);
  // The tracked file a.txt keeps its counts from numstat, while untracked d.txt gets null counts
  // because no diff is run for it.
  EXPECT_EQ(none["entries"][3]["additions"], nullptr);
}

TEST_F(GitWorkingTree, TheBudgetIsClampedToFourMebibytes) {
  put("r/big.txt", "");
  commit("r", "base");
  // About 120,000 lines of roughly 38 bytes each, past the 4 MiB cap, so the ten-million-byte
  // budget asked for cannot hold it.
  put("r/big.txt", lines(120000, "big"));  // a patch of about 4.5 MiB
  const json r = tree({{"path", "r"}, {"patch_budget_bytes", 10000000}});
  EXPECT_EQ(r["entries"][0]["patch_omitted"], true) << r.dump().substr(0, 300);
  EXPECT_EQ(r["entries"][0]["additions"], 120000);
}

TEST_F(GitWorkingTree, WithoutCommitsEveryEntryIsDiffedAgainstTheEmptyFile) {
  put("r/s.txt", "x\n");
  git("r", {"add", "s.txt"});
  put("r/u.txt", "y\n");
  const json r = tree({{"path", "r"}});
  // With no commits there is no head oid, yet the branch name is still reported.
  EXPECT_EQ(r["head_oid"], nullptr);
  EXPECT_EQ(r["branch"], "main");
  ASSERT_EQ(r["entries"].size(), 2u);
  EXPECT_EQ(r["entries"][0]["staged"], "added");
  EXPECT_EQ(r["entries"][0]["unstaged"], nullptr);
  EXPECT_EQ(r["entries"][1]["unstaged"], "untracked");
  for (const auto& e : r["entries"]) {
    EXPECT_EQ(e["additions"], 1);
    EXPECT_EQ(e["deletions"], 0);
    // Both the staged and the untracked file are diffed against the empty file, each patch
    // beginning with its own header.
    EXPECT_TRUE(e["patch"].get<std::string>().starts_with("diff --git a/" + e["path"].get<std::string>()));
  }
}

TEST_F(GitWorkingTree, PathsAreLiteralAndBounded) {
  put("r/a.txt", "a\n");
  commit("r", "base");
  put("r/a.txt", "A\n");
  put("r/*.txt", "star\n");
  put("r/-rf", "dash\n");
  // A glob and a name starting with a dash are matched literally: "*.txt" selects neither a.txt
  // nor other names, and "-rf" is not taken as an option.
  const json starred = tree({{"path", "r"}, {"paths", {"*.txt", "-rf"}}});
  ASSERT_EQ(starred["entries"].size(), 2u) << starred.dump();
  EXPECT_EQ(starred["entries"][0]["path"], "*.txt");
  EXPECT_EQ(starred["entries"][1]["path"], "-rf");
  // An empty list is no filter at all.
  EXPECT_EQ(tree({{"path", "r"}, {"paths", json::array()}})["entries"].size(), 3u);

  // Exactly 512 paths are accepted even when none matches; the 513th below is refused.
  std::vector<std::string> many(512, "nope");
  EXPECT_EQ(tree({{"path", "r"}, {"paths", many}})["entries"], json::array());
  many.push_back("a.txt");
  EXPECT_EQ(call(kGitWorkingTree, {{"path", "r"}, {"paths", many}}),
            "invalid_input: paths exceeds the 512-entry cap");
  // The length-given constructor keeps the NUL inside the 7-byte path.
  EXPECT_EQ(call(kGitWorkingTree, {{"path", "r"}, {"paths", {std::string("a.txt\0x", 7)}}}),
            "invalid_input: paths must not contain NUL");
  EXPECT_EQ(call(kGitWorkingTree, {{"path", "r"}, {"patch_budget_bytes", -1}}),
            "invalid_input: invalid git.working_tree input: invalid value: integer `-1`, expected u64");
}

TEST_F(GitWorkingTree, UpstreamAndAConflictedMerge) {
  init_bare("origin.git");
  put("r/f.txt", "base\n");
  commit("r", "base");
  git("r", {"remote", "add", "origin", root_ + "/origin.git"});
  // The push sets origin/main as upstream; the later commit on main puts it one ahead and none
  // behind.
  git("r", {"push", "-q", "-u", "origin", "main"});
  git("r", {"checkout", "-q", "-b", "topic"});
  put("r/f.txt", "topic\n");
  commit("r", "topic");
  git("r", {"checkout", "-q", "main"});
  put("r/f.txt", "main\n");
  commit("r", "main");
  // Both branches changed the same line, so the merge stops with a conflict and leaves a merge in
  // progress.
  EXPECT_EQ(git_may_fail("r", {"merge", "-q", "topic"}).code != 0, true);

  const json r = tree({{"path", "r"}});
  EXPECT_EQ(r["upstream"], json::parse(R"({"ahead":1,"behind":0,"name":"origin/main"})"));
  EXPECT_EQ(r["in_progress"], "merge");
  ASSERT_EQ(r["entries"].size(), 1u);
  // The conflicted file is reported as unmerged on the unstaged side, with nothing staged.
  EXPECT_EQ(r["entries"][0]["staged"], nullptr);
  EXPECT_EQ(r["entries"][0]["unstaged"], "unmerged");
}

TEST_F(GitWorkingTree, AListingPast5000EntriesKeepsTheSmallestPaths) {
  commit("r", "empty");
  for (int i = 0; i < 6000; ++i) {
    char name[32];
    // Files are created in descending name order, so the sorted listing cannot come from creation
    // order.
    std::snprintf(name, sizeof name, "r/f%05d", 5999 - i);
    put(name, "x\n");
  }
  // The largest budget, so the 200-file cap on untracked diffs is the only limit on patches here.
  const json r = tree({{"path", "r"}, {"patch_budget_bytes", 4194304}});
  ASSERT_EQ(r["entries"].size(), 5000u);
  EXPECT_EQ(r["truncated_at"], 5000);
  EXPECT_EQ(r["entries"][0]["path"], "f00000");
  EXPECT_EQ(r["entries"][4999]["path"], "f04999");
  // At most 200 untracked files are diffed in one call.
  EXPECT_EQ(r["entries"][199]["additions"], 1);
  EXPECT_EQ(r["entries"][200]["additions"], nullptr);
  EXPECT_EQ(r["entries"][200]["patch_omitted"], true);
}

TEST_F(GitWorkingTree, ReadingNeitherWritesTheIndexNorHoldsItsLock) {
  for (int i = 0; i < 20; ++i) put("r/f" + std::to_string(i) + ".txt", "v0\n");
  commit("r", "base");
  put("r/f0.txt", "v0\nv1\n");
  // Files whose stat data alone went stale: a refresh of the index would
  // want to write them back.
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  // Backdating f1 to f19 makes their stat data differ from the index while their contents match,
  // so they are not reported as changed.
  for (int i = 1; i < 20; ++i) std::filesystem::last_write_time(at("r/f" + std::to_string(i) + ".txt"), old);
  // The hook touches a marker file whenever git writes the index; its absence afterwards shows the
  // read wrote nothing.
  put("r/.git/hooks/post-index-change", "#!/bin/sh\ntouch '" + at("index-written") + "'\n", 0755);

  const json r = tree({{"path", "r"}});
  ASSERT_EQ(r["entries"].size(), 1u) << r.dump();
  EXPECT_EQ(r["entries"][0]["path"], "f0.txt");
  EXPECT_EQ(r["entries"][0]["additions"], 1);
  EXPECT_TRUE(r["entries"][0]["patch"].is_string());
  EXPECT_FALSE(std::filesystem::exists(at("index-written")));

  // A user's git add, over and over, while the tree is read over and over.
  // The file is replaced whole, never cut short in place: git hashes a file
  // through a mapping, and one truncated under it ends git with SIGBUS.
  std::atomic<bool> done = false;
  Ran adds;
  std::thread user([&] {
    // Each round replaces f1.txt by rename, touches f2.txt and stages both; the script exits 1 as
    // soon as any git add fails.
    adds = run_in(at("r"), {"bash", "-c",
                            "for i in $(seq 1 30); do echo $i > .f1.new && mv .f1.new f1.txt; touch f2.txt;"
                            " git add f1.txt f2.txt || exit 1; done"});
    done = true;
  });
  // Reads repeat until the writer finishes, and each must succeed while the index keeps changing.
  while (!done) {
    const auto out = run_op(testing::kGitWorkingTree, {{"path", "r"}, {"patch_budget_bytes", 4096}});
    EXPECT_TRUE(out) << testing::show(out);
  }
  user.join();
  // Exit code 0 means no git add failed during the reads.
  EXPECT_EQ(adds.code, 0);
}

TEST_F(GitWorkingTree, EntriesAreDiffedAsStatusPairsThem) {
  // Content git alone would pair as a rename, where status does not.
  const std::string thirty = lines(30, "n");
  // Expected fields for one entry of a case.
  struct Side {
    std::string path;
    json staged, unstaged;
    int additions, deletions;
    std::string patch_start;
  };
  struct Case {
    std::string what;
    bool old_stays;  // old.txt is copied, not moved, to new.txt
    std::vector<std::vector<std::string>> commands;
    std::vector<Side> sides;
  };
  const Case cases[] = {
      {"a staged add beside an unstaged delete", false,
       {{"bash", "-c", "echo extra >> new.txt"}, {"git", "add", "new.txt"}},
       {{"new.txt", "added", nullptr, 31, 0, "diff --git a/new.txt b/new.txt\nnew file mode"},
        {"old.txt", nullptr, "deleted", 0, 30, "diff --git a/old.txt b/old.txt\ndeleted file mode"}}},
      {"an intent-to-add file beside a delete from the index", true,
       {{"git", "rm", "-q", "--cached", "old.txt"}, {"git", "add", "-N", "new.txt"}},
       {{"new.txt", nullptr, "added", 30, 0, "diff --git a/new.txt b/new.txt\nnew file mode"},
        {"old.txt", "deleted", nullptr, 0, 30, "diff --git a/old.txt b/old.txt\ndeleted file mode"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own repository, case0 and case1, so their states never mix.
    const std::string repo = "case" + std::to_string(n++);
    init(repo);
    put(repo + "/old.txt", thirty);
    commit(repo, "base");
    // new.txt starts as a copy of the thirty committed lines; old.txt is then removed unless the
    // case keeps it.
    std::filesystem::copy_file(at(repo + "/old.txt"), at(repo + "/new.txt"));
    if (!c.old_stays) std::filesystem::remove(at(repo + "/old.txt"));
    for (const auto& cmd : c.commands) EXPECT_EQ(run_in(at(repo), cmd).code, 0);
    const json r = tree({{"path", repo}});
    for (const auto& side : c.sides) {
      SCOPED_TRACE(side.path);
      const json e = entry(r, side.path);
      // No entry is paired as a rename, so each side gets its own full add or delete patch.
      EXPECT_EQ(e["orig_path"], nullptr);
      EXPECT_EQ(e["staged"], side.staged);
      EXPECT_EQ(e["unstaged"], side.unstaged);
      EXPECT_EQ(e["additions"], side.additions);
      EXPECT_EQ(e["deletions"], side.deletions);
      ASSERT_TRUE(e["patch"].is_string()) << e.dump();
      EXPECT_TRUE(e["patch"].get<std::string>().starts_with(side.patch_start)) << e["patch"];
    }
  }
}

TEST_F(GitWorkingTree, ALargeChangeSetIsAnsweredTruncated) {
  // 10,000 changed files of 150-byte paths: their numstat records alone
  // outgrow the room the default budget leaves beside the patches.
  auto name = [](int i) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "-%05d.txt", i);
    // 140 'p' characters plus "-00000.txt" make a 150-byte name.
    return std::string(140, 'p') + tail;
  };
  for (int i = 0; i < 10000; ++i) put("r/" + name(i), "old\n");
  commit("r", "base");
  for (int i = 0; i < 10000; ++i) put("r/" + name(i), "new\n");

  const json r = tree({{"path", "r"}});
  ASSERT_EQ(r["variant"], "working_tree") << r.dump().substr(0, 300);
  // 10,000 changed files are cut to the first 5,000 by path.
  EXPECT_EQ(r["truncated_at"], 5000);
  ASSERT_EQ(r["entries"].size(), 5000u);
  size_t patched = 0;
  for (const auto& e : r["entries"]) {
    EXPECT_EQ(e["additions"], 1);
    EXPECT_EQ(e["deletions"], 1);
    // Each entry either has a patch or is marked as omitted, never both and never neither.
    EXPECT_NE(e["patch"].is_string(), e["patch_omitted"].get<bool>());
    patched += e["patch"].is_string();
  }
  // Patches fill the budget in path order, and the rest are left out.
  EXPECT_TRUE(r["entries"][0]["patch"].is_string());
  EXPECT_TRUE(r["entries"][4999]["patch_omitted"].get<bool>());
  EXPECT_GT(patched, 0u);
}

}  // namespace
}  // namespace zorv::git
