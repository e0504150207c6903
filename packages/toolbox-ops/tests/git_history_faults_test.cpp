// What git.working_tree, git.diff and git.log_page make of git output they
// cannot use, with a stand-in git that answers chosen commands itself and
// hands every other one to the installed git.
#include <string>

#include <nlohmann/json.hpp>

#include "git/runner.hpp"
#include "git_support.hpp"

namespace zorv::git {
namespace {

using testing::kGitDiff;
using testing::kGitLogPage;
using testing::kGitWorkingTree;

using nlohmann::json;
using testing::GitTest;
using testing::ScopedPath;


class GitHistoryFaults : public GitTest {
 protected:
  // A repository whose a.txt and b.txt changed since its first commit.
  void two_changed_files() {
    init("r");
    put("r/a.txt", "a\n");
    put("r/b.txt", "b\n");
    commit("r", "base");
    put("r/a.txt", "A\n");
    put("r/b.txt", "B\n");
  }
};

TEST_F(GitHistoryFaults, UnusableDiffAndLogOutput) {
  const auto real_git = first_git_on_path();
  ASSERT_TRUE(real_git.has_value());
  init("r");
  put("r/a.txt", "a\n");
  commit("r", "base");
  put("r/a.txt", "A\n");
  put("r/new.txt", "new\n");

  // Arms of a `case "$3 $4 $5"` over git's arguments after "-C <root>".
  const std::string big = "head -c 16777217 /dev/zero | tr '\\0' a ;;\n";
  struct Case {
    std::string commands;
    size_t op;
    json input;
    std::string want;
  };
  const Case cases[] = {
      {"'diff-index --numstat --patch') echo ' boom ' >&2; exit 3 ;;\n", kGitWorkingTree, {{"path", "r"}},
       "io_error: git diff-index failed: boom"},
      {"'diff-tree -r -z') echo 'fatal: bad tree' >&2; exit 128 ;;\n", kGitDiff, {{"path", "r"}, {"to", "HEAD"}},
       "io_error: git diff-tree failed: fatal: bad tree"},
      {"'log -z --topo-order') echo 'fatal: no walk' >&2; exit 128 ;;\n", kGitLogPage, {{"path", "r"}},
       "io_error: git log failed: fatal: no walk"},
      {"'log -z --topo-order') " + big, kGitLogPage, {{"path", "r"}},
       "io_error: git log output exceeded the capture cap within one record"},
  };
  for (const auto& c : cases) {
    fake_git("case \"$3 $4 $5\" in\n" + c.commands + "esac\nexec " + *real_git + " \"$@\"\n");
    ScopedPath path(fake_path());
    EXPECT_EQ(call(c.op, c.input), c.want) << c.commands;
  }
}

TEST_F(GitHistoryFaults, AWorkTreeDiffCutInsideItsNumstatSectionKeepsTheCounts) {
  const auto real_git = first_git_on_path();
  ASSERT_TRUE(real_git.has_value());
  two_changed_files();
  // The cap falls inside the numstat section: with patches, before any
  // record ended (the counts then come from a run without patches); without
  // them, after a.txt's record (b.txt's counts are lost).
  auto cut = [&](const std::string& arm, uint64_t budget) {
    fake_git("case \"$3 $4 $5\" in\n" + arm + "esac\nexec " + *real_git + " \"$@\"\n");
    ScopedPath path(fake_path());
    return run_op(kGitWorkingTree, {{"path", "r"}, {"patch_budget_bytes", budget}});
  };
  auto counts = [](const json& e) { return json::array({e["additions"], e["deletions"], e["patch_omitted"]}); };
  const auto cut_with_patches =
      cut("'diff-index --numstat --patch') head -c 1048700 /dev/zero | tr '\\0' a; exit 0 ;;\n", 1);
  ASSERT_TRUE(cut_with_patches) << testing::show(cut_with_patches);
  const auto cut_without = cut("'diff-index --numstat --no-ext-diff') printf '1\\t1\\ta.txt\\0';"
                               " head -c 16777300 /dev/zero | tr '\\0' x; exit 0 ;;\n", 0);
  ASSERT_TRUE(cut_without) << testing::show(cut_without);
  const json& with = (*cut_with_patches)["entries"];
  const json& without = (*cut_without)["entries"];
  ASSERT_EQ(with.size(), 2u);
  ASSERT_EQ(without.size(), 2u);
  EXPECT_EQ(counts(with[0]), json::parse("[1, 1, true]"));
  EXPECT_EQ(counts(with[1]), json::parse("[1, 1, true]"));
  EXPECT_EQ(counts(without[0]), json::parse("[1, 1, true]"));
  EXPECT_EQ(counts(without[1]), json::parse("[null, null, true]"));
}

TEST_F(GitHistoryFaults, AnUntrackedDiffThatFailsLeavesItsEntryAlone) {
  const auto real_git = first_git_on_path();
  ASSERT_TRUE(real_git.has_value());
  init("r");
  commit("r", "base");
  put("r/failing.txt", "x\n");
  put("r/same.txt", "y\n");
  // "failing.txt" vanishes between the status and its diff; "same.txt"
  // shows no difference.
  fake_git("if [ \"$4\" = --no-index ]; then\n"
           "  case \"${@: -1}\" in failing.txt) exit 2 ;; same.txt) exit 0 ;; esac\n"
           "fi\nexec " + *real_git + " \"$@\"\n");
  ScopedPath path(fake_path());
  const auto out = run_op(kGitWorkingTree, {{"path", "r"}});
  ASSERT_TRUE(out) << testing::show(out);
  EXPECT_EQ((*out)["entries"],
            json::parse(R"([{"additions":null,"binary":false,"deletions":null,"orig_path":null,"patch":null,)"
                        R"("patch_omitted":false,"path":"failing.txt","staged":null,"unstaged":"untracked"},)"
                        R"({"additions":0,"binary":false,"deletions":0,"orig_path":null,"patch":null,)"
                        R"("patch_omitted":false,"path":"same.txt","staged":null,"unstaged":"untracked"}])"));
}

TEST_F(GitHistoryFaults, ADiffListingCutByTheCaptureCapMarksWhatItLost) {
  const auto real_git = first_git_on_path();
  ASSERT_TRUE(real_git.has_value());
  two_changed_files();
  commit("r", "next");
  // The numstat run's output reaches the cap after a.txt's record.
  fake_git("if [ \"$3 $5\" = 'diff-tree --numstat' ]; then\n"
           "  printf '1\\t1\\ta.txt\\0'; head -c 16777300 /dev/zero | tr '\\0' x; exit 0\nfi\n"
           "exec " + *real_git + " \"$@\"\n");
  ScopedPath path(fake_path());
  const auto out = run_op(kGitDiff, {{"path", "r"}, {"to", "HEAD"}});
  ASSERT_TRUE(out) << testing::show(out);
  const json& e = (*out)["entries"];
  ASSERT_EQ(e.size(), 2u);
  // a.txt's record came through but its patch did not; b.txt's record was
  // lost as well.
  EXPECT_EQ(e[0]["additions"], 1);
  EXPECT_EQ(e[0]["patch_omitted"], true);
  EXPECT_EQ(e[1]["additions"], nullptr);
  EXPECT_EQ(e[1]["patch_omitted"], true);
  EXPECT_EQ((*out)["truncated_at"], nullptr);  // the name-status listing was whole
}

}  // namespace
}  // namespace zorv::git
