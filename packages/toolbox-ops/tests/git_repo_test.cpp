// The repository helpers against real repositories.
#include <sys/stat.h>
#include <unistd.h>

#include "git/repo.hpp"
#include "git/state.hpp"
#include "git/working_tree.hpp"
#include "git_support.hpp"

namespace zorv::git {
namespace {

using json = nlohmann::json;
using testing::GitTest;

class GitRepo : public GitTest {
 protected:
  // Runs discover_repo to completion in a context rooted at root_, with an optional home, and
  // flattens each outcome to one comparable string. An error becomes "wire_name: message", the two
  // non-repository outcomes become fixed words, and a Repo becomes "root | git_dir". For example,
  // "r" gives root_/r | root_/r/.git. The error is checked first because the Result then holds no
  // outcome to inspect.
  std::string discover(const std::string& path, std::optional<std::string> home = std::nullopt) {
    auto ctx = testing::git_context(root_, {}, std::move(home));
    auto found = block_on(discover_repo(path, ctx));
    if (!found) return std::string(ops::wire_name(found.error().code)) + ": " + found.error().message;
    if (std::holds_alternative<NotARepo>(*found)) return "not a repo";
    if (std::holds_alternative<GitUnavailable>(*found)) return "unavailable";
    const auto& r = std::get<Repo>(*found);
    return r.root + " | " + r.git_dir;
  }
  // Records a non-fatal failure carrying the error message and hands back a default T, so the test
  // goes on and later expectations fail against that default value instead of stopping at the
  // first bad call.
  template <class T>
  T must(Result<T, ops::OperationError> r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? std::move(*r) : T{};
  }
};

// Discovery from the work tree root, from a nested directory and from an absolute path all report
// the same root and .git. A plain directory and a missing path are a "not a repo" outcome rather
// than an error, while a NUL byte is refused as invalid input.
TEST_F(GitRepo, DiscoveryFindsRootAndGitDir) {
  init("r");
  dir("r/sub/deeper");
  dir("plain");
  const std::string r = root_ + "/r";
  EXPECT_EQ(discover("r"), r + " | " + r + "/.git");
  EXPECT_EQ(discover("r/sub/deeper"), r + " | " + r + "/.git");
  EXPECT_EQ(discover(r + "/sub"), r + " | " + r + "/.git");
  EXPECT_EQ(discover("plain"), "not a repo");
  EXPECT_EQ(discover("does/not/exist"), "not a repo");
  // The length-taking constructor keeps the embedded NUL that a C string literal would otherwise
  // end at, so the path reaching discovery is four bytes long.
  EXPECT_EQ(discover(std::string("r\0/x", 4)), "invalid_input: path must not contain NUL");
  // "~/" expands against a known home only; otherwise it is a directory
  // named "~" below the workdir.
  EXPECT_EQ(discover("~/sub", r), r + " | " + r + "/.git");
  // Without a known home, "~/r" is a relative path below the workdir that does not exist yet. Once
  // it is created and initialised, the reported root keeps the literal "~", which shows no
  // expansion took place.
  EXPECT_EQ(discover("~/r"), "not a repo");
  dir("~/r");
  git("~/r", {"init", "-q", "-b", "main"});
  EXPECT_EQ(discover("~/r"), root_ + "/~/r | " + root_ + "/~/r/.git");
}

TEST_F(GitRepo, DiscoveryOfALinkedWorktreeReportsItsOwnGitDir) {
  init("main");
  commit("main", "first");
  git("main", {"worktree", "add", "-q", root_ + "/linked"});
  // A linked worktree's git dir is its own entry under the main repository's .git/worktrees, not
  // the main .git and not a .git inside the linked directory.
  EXPECT_EQ(discover("linked"), root_ + "/linked | " + root_ + "/main/.git/worktrees/linked");
}

// git refuses a repository another user owns ("dubious ownership") unless
// safe.directory allows it. Every operation says so in git's own words,
// hint included, instead of calling it no repository at all.
TEST_F(GitRepo, ARepositoryOfAnotherOwnerIsRefusedInGitsWords) {
  init("foreign");
  commit("foreign", "first");
  dir("foreign/sub");
  // Needs root, because only root can hand files to another user; uid 4242 just has to differ from
  // the running user. The effective uid is checked first, so chown is never attempted without
  // root.
  if (::geteuid() != 0 || testing::run_in(root_, {"chown", "-R", "4242:4242", at("foreign")}).code != 0) {
    GTEST_SKIP() << "the repository cannot be given to another user without root";
  }
  const std::string foreign = root_ + "/foreign";
  // The expected text is the io_error wire name, then the rev-parse prefix, then git's stderr
  // verbatim, including the blank line and tabbed hint. The repository path appears in it twice.
  const std::string refused = "io_error: git rev-parse failed: fatal: detected dubious ownership in repository at '" +
                              foreign + "'\nTo add an exception for this directory, call:\n\n\tgit config --global "
                              "--add safe.directory " + foreign;
  EXPECT_EQ(discover("foreign"), refused);
  EXPECT_EQ(discover("foreign/sub"), refused);
  // A path that does not exist below the foreign repository is still expected to be plain "not a
  // repo", not the ownership refusal.
  EXPECT_EQ(discover("foreign/missing"), "not a repo");
  // One row per git operation: its catalogue index and the smallest input that gets past input
  // parsing (a target, an oid or a file where the operation needs one). Every row must fail with
  // the same refusal text.
  const std::pair<size_t, json> calls[] = {
      {testing::kGitState, {{"path", "foreign"}}},
      {testing::kGitWorkingTree, {{"path", "foreign"}}},
      {testing::kGitLogPage, {{"path", "foreign"}}},
      {testing::kGitDiff, {{"path", "foreign"}, {"to", "HEAD"}}},
      {testing::kGitCommitInfo, {{"path", "foreign"}, {"oids", {"abcd"}}}},
      {testing::kGitShowFile, {{"path", "foreign"}, {"files", {{{"file", "f"}}}}}},
      {testing::kGitFetch, {{"path", "foreign"}}},
      {testing::kGitPush, {{"path", "foreign"}}},
      {testing::kGitPull, {{"path", "foreign"}}},
      {testing::kGitRefs, {{"path", "foreign"}}},
  };
  for (const auto& [index, input] : calls) {
    // The operation's name is streamed into the failure message, so a mismatch shows which row
    // broke.
    EXPECT_EQ(call(index, input), refused) << ops::catalogue()[index].make()->name();
  }
  // Allowed by the user's configuration, it is a repository like any other.
  testing::ScopedVar allowed("GIT_CONFIG_PARAMETERS", "'safe.directory=" + foreign + "'");
  // With safe.directory passed through GIT_CONFIG_PARAMETERS by the scoped variable, the
  // subdirectory again resolves to the foreign root and its .git.
  EXPECT_EQ(discover("foreign/sub"), foreign + " | " + foreign + "/.git");
}

// parse_discovery reads rev-parse output as a root line and then a git-dir line. CRLF endings are
// trimmed, a missing final newline is accepted, an empty second line gives an empty git_dir, and
// lines after the second are ignored. Output with no newline at all, including empty output, is an
// error.
TEST(GitDiscoveryOutput, Lines) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"/r\n/r/.git\n", "/r|/r/.git"},
      {"/r\r\n/r/.git\r\n", "/r|/r/.git"},
      {"/r\n/g", "/r|/g"},
      {"/r\n/g\r", "/r|/g"},
      {"/r\n", "/r|"},
      {"/r\n/g\nextra\n", "/r|/g"},
      {"/r\xff\n/g\n", "/r\xff|/g"},  // raw bytes kept
      {"/r", "error: git rev-parse returned an unexpected shape"},
      {"", "error: git rev-parse returned an unexpected shape"},
  };
  for (const auto& c : cases) {
    auto r = parse_discovery(c.in);
    EXPECT_EQ(r ? r->root + "|" + r->git_dir : "error: " + r.error().message, c.want) << c.in;
  }
}

// With no list nothing is appended, while an empty list still appends "--". Each path is prefixed
// with ":(literal)", so a leading dash or a glob character such as "*" is taken as a plain file
// name.
TEST(GitPathspec, AppendedLiterally) {
  using Paths = std::optional<std::vector<std::string>>;
  struct Case {
    Paths paths;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {"status"}},
      {std::vector<std::string>{}, {"status", "--"}},
      {std::vector<std::string>{"a.txt", "-b", "src/a b.rs", "*.c"},
       {"status", "--", ":(literal)a.txt", ":(literal)-b", ":(literal)src/a b.rs", ":(literal)*.c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"status"};
    append_pathspec(args, c.paths);
    EXPECT_EQ(args, c.want);
  }
}

// The file literally named "*.txt" is both committed and changed, and new.txt is untracked, giving
// three entries in total. That name lets the filter check tell a glob from a literal match.
TEST_F(GitRepo, StatusPassWithAndWithoutPaths) {
  init("r");
  put("r/a.txt", "a\n");
  put("r/*.txt", "star\n");
  commit("r", "first");
  put("r/a.txt", "changed\n");
  put("r/*.txt", "changed\n");
  put("r/new.txt", "n\n");
  auto ctx = testing::git_context(root_);
  const std::string r = root_ + "/r";
  auto all = must(block_on(read_status(r, ctx, std::nullopt, kDefaultStdoutCap)));
  EXPECT_EQ(all.branch_head, "main");
  EXPECT_EQ(all.branch_oid, rev("r", "HEAD"));
  EXPECT_EQ(all.entries.size(), 3u);
  // An empty list is no filter; "*.txt" matches only itself.
  EXPECT_EQ(must(block_on(read_status(r, ctx, std::vector<std::string>{}, kDefaultStdoutCap))).entries.size(), 3u);
  auto star = must(block_on(read_status(r, ctx, std::vector<std::string>{"*.txt"}, kDefaultStdoutCap)));
  ASSERT_EQ(star.entries.size(), 1u);
  EXPECT_EQ(std::get<StatusChange>(star.entries[0]).path, "*.txt");

  // A cap that cuts the listing keeps the whole records before the cut.
  auto cut = must(block_on(read_status(r, ctx, std::nullopt, 120)));
  // 120 bytes is below the size of the full three-record listing, so the result is flagged
  // truncated and only whole records before the cut are returned.
  EXPECT_TRUE(cut.truncated);
  EXPECT_LT(cut.entries.size(), 3u);

  // A missing directory is an IoError whose message starts with git's own fatal text, not a "not a
  // repo" outcome as it is for discovery.
  auto failed = block_on(read_status(root_ + "/missing", ctx, std::nullopt, kDefaultStdoutCap));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ops::ErrorCode::IoError);
  EXPECT_TRUE(failed.error().message.starts_with("git status failed: fatal: cannot change to")) << failed.error().message;
}

// Right after init there is no commit: HEAD still names main, but the oid is absent and nothing is
// listed or truncated.
TEST_F(GitRepo, StatusOfAnUnbornBranch) {
  init("r");
  auto ctx = testing::git_context(root_);
  auto st = must(block_on(read_status(root_ + "/r", ctx, std::nullopt, kDefaultStdoutCap)));
  EXPECT_EQ(st.branch_oid, std::nullopt);
  EXPECT_EQ(st.branch_head, "main");
  EXPECT_TRUE(st.entries.empty());
  EXPECT_FALSE(st.truncated);
}

// resolve_commit gives an absent value for an unborn HEAD, for an unknown name and for a tag
// pointing at a tree. It expands a 7-character prefix to the full oid and peels an annotated tag
// to its commit. resolve_ref_commit pairs a branch's short name with its tip and is absent for a
// missing branch.
TEST_F(GitRepo, ResolveCommit) {
  init("r");
  const std::string r = root_ + "/r";
  auto ctx = testing::git_context(root_);
  auto resolve = [&](const std::string& rev) { return must(block_on(resolve_commit(r, rev, ctx))); };
  EXPECT_EQ(resolve("HEAD"), std::nullopt);  // unborn
  put("r/f", "x\n");
  const std::string c = commit("r", "first");
  EXPECT_EQ(resolve("HEAD"), c);
  EXPECT_EQ(resolve(c.substr(0, 7)), c);
  EXPECT_EQ(resolve("nope"), std::nullopt);
  // "HEAD^{tree}" names HEAD's tree object, so treetag is a lightweight tag to something that is
  // not a commit.
  git("r", {"tag", "treetag", "HEAD^{tree}"});
  EXPECT_EQ(resolve("treetag"), std::nullopt);
  git("r", {"tag", "-a", "-m", "annotated", "v1"});
  EXPECT_EQ(resolve("v1"), c);
  auto tip = must(block_on(resolve_ref_commit(r, "main", "refs/heads/main", ctx)));
  EXPECT_EQ(tip, (GitTipV2{"main", c}));
  EXPECT_EQ(must(block_on(resolve_ref_commit(r, "x", "refs/heads/x", ctx))), std::nullopt);
}

TEST_F(GitRepo, TrimmedStdout) {
  init("r");
  auto ctx = testing::git_context(root_);
  const std::string r = root_ + "/r";
  // The value has leading spaces, two escaped bytes before the text, and a trailing tab and space;
  // all of these are expected to be gone from the trimmed result.
  git("r", {"config", "zorv.spaced", "  \xC2\xA0value with blanks\t "});
  EXPECT_EQ(must(block_on(git_trimmed_stdout(r, {"config", "--get", "zorv.spaced"}, ctx))), "value with blanks");
  // A key that is not set gives an absent value rather than an error.
  EXPECT_EQ(must(block_on(git_trimmed_stdout(r, {"config", "--get", "zorv.missing"}, ctx))), std::nullopt);
}

// Checks the order in which branch_remote picks a remote. A requested name counts only if a remote
// has exactly that name, case included. With nothing requested, the branch's configured remote is
// used, and a detached HEAD falls to origin. When none of these applies, the result is absent,
// shown here as "none".
TEST_F(GitRepo, BranchRemote) {
  init_bare("remote.git");
  init("r");
  commit("r", "first");
  auto ctx = testing::git_context(root_);
  const std::string r = root_ + "/r";
  auto remote = [&](std::optional<std::string> requested) {
    return must(block_on(branch_remote(r, ctx, requested))).value_or("none");
  };
  // No remote at all.
  EXPECT_EQ(remote(std::nullopt), "none");
  EXPECT_EQ(remote("origin"), "none");
  // Only a remote that is not called origin, and nothing configured.
  git("r", {"remote", "add", "upstream", root_ + "/remote.git"});
  EXPECT_EQ(remote(std::nullopt), "none");
  EXPECT_EQ(remote("upstream"), "upstream");
  EXPECT_EQ(remote("Upstream"), "none");
  // The branch's configured remote.
  git("r", {"config", "branch.main.remote", "upstream"});
  EXPECT_EQ(remote(std::nullopt), "upstream");
  // Detached: origin at once.
  git("r", {"remote", "add", "origin", root_ + "/remote.git"});
  git("r", {"checkout", "-q", "--detach"});
  EXPECT_EQ(remote(std::nullopt), "origin");
}

// Each case creates marker files and directories in a fresh directory and expects one outcome. The
// pairs show rebase markers winning over MERGE_HEAD, CHERRY_PICK_HEAD over REVERT_HEAD,
// REVERT_HEAD over BISECT_LOG and MERGE_HEAD over BISECT_LOG. A directory named MERGE_HEAD also
// counts as a merge.
TEST_F(GitRepo, InProgressMarkers) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<GitInProgressV1> want;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt},
      {{"MERGE_HEAD"}, {"rebase-apply"}, GitInProgressV1::Rebase},
      {{}, {"rebase-merge"}, GitInProgressV1::Rebase},
      {{"CHERRY_PICK_HEAD", "REVERT_HEAD"}, {}, GitInProgressV1::CherryPick},
      {{"REVERT_HEAD", "BISECT_LOG"}, {}, GitInProgressV1::Revert},
      {{"BISECT_LOG"}, {}, GitInProgressV1::Bisect},
      {{"BISECT_LOG", "MERGE_HEAD"}, {}, GitInProgressV1::Merge},
      {{}, {"MERGE_HEAD"}, GitInProgressV1::Merge},
  };
  // The counter gives each case its own directory (g0, g1, …), so markers from one case cannot
  // leak into the next.
  int n = 0;
  for (const auto& c : cases) {
    const std::string g = "g" + std::to_string(n++);
    dir(g);
    for (const auto& f : c.files) put(g + "/" + f, "x");
    for (const auto& d : c.dirs) dir(g + "/" + d);
    EXPECT_EQ(in_progress(at(g)), c.want) << g;
  }
  // A dangling link counts as absent; a missing directory too.
  dir("dangling");
  // The link's target does not exist, so the marker name is present but points at nothing.
  ASSERT_EQ(::symlink("nowhere", at("dangling/MERGE_HEAD").c_str()), 0);
  EXPECT_EQ(in_progress(at("dangling")), std::nullopt);
  EXPECT_EQ(in_progress(at("missing")), std::nullopt);
}

// The look for a flow under way that cannot run (the pool can start no
// thread) fails the operation that needed it: "nothing in progress" would
// hide the merge under way here.
TEST_F(GitRepo, AnInProgressLookThatCannotRunFailsItsOperation) {
  // The fixture leaves "r" in the middle of a conflicted merge, which both operations must report
  // as "merge".
  conflicted_merge("r");

  using Answer = Result<json, ops::OperationError>;
  // Each operation's own body, not its runner: the runner's encoding of
  // the result on the pool would fail too, and hide what the body made of
  // the refused look.
  const auto answer = [&]<class Op>(Op) -> Answer {
    // Each operation is driven only with {"path": "r"}, parsed into its own Input type the way a
    // caller's JSON would be.
    auto in = ops::parse_input<typename Op::Input>(json{{"path", "r"}}, Op::name);
    EXPECT_TRUE(in.ok());
    auto out = block_on(Op::run(std::move(in).value(), testing::git_context(root_)));
    if (!out) return Err(std::move(out).error());
    return wire::encode(*out);
  };
  const std::pair<std::string_view, std::function<Answer()>> operations[] = {
      {GitStateOperation::name, [&] { return answer(GitStateOperation{}); }},
      {GitWorkingTreeOperation::name, [&] { return answer(GitWorkingTreeOperation{}); }},
  };
  for (const auto& [name, run] : operations) {
    SCOPED_TRACE(name);
    // The unrestricted run first proves the merge is visible, so the second run's failure can come
    // only from the thread-less pool.
    const Answer fine = run();
    ASSERT_TRUE(fine.ok()) << fine.error().message;
    EXPECT_EQ(fine->at("in_progress"), "merge");
    // While this guard lives, the pool can start no thread. The refused run must then be an
    // InternalError whose message begins with "<name> failed: " and names the missing thread.
    zorv::testing::NoPoolThreads no_threads;
    const Answer refused = run();
    ASSERT_FALSE(refused.ok()) << refused->dump();
    EXPECT_EQ(refused.error().code, ops::ErrorCode::InternalError);
    EXPECT_TRUE(zorv::testing::names_no_thread(refused.error().message, std::string(name) + " failed: "))
        << refused.error().message;
  }
}

}  // namespace
}  // namespace zorv::git
