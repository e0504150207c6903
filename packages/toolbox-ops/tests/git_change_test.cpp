// git.fetch, git.push and git.pull against bare repositories on disk used
// as remotes, an HTTP remote that wants a password, and stand-in gits that
// wrap the installed one where a test must see or stall a command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "git/fetch.hpp"
#include "git/pull.hpp"
#include "git/push.hpp"
#include "git/runner.hpp"
#include "fs_ops_support.hpp"
#include "git_support.hpp"

namespace zorv::git {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::GitTest;
using testing::kGitFetch;
using testing::kGitPull;
using testing::kGitPush;
using testing::gone_within;
using testing::ScopedPath;

// Answers every request with 401 and a Basic challenge, as a server that
// wants credentials does.
class PasswordServer {
 public:
  // Binds a loopback socket with port zero, so the kernel picks a free port, and getsockname reads
  // that port back. If socket, bind, listen or getsockname fails, it records a test failure and
  // returns with port_ still 0 and no thread, so url() then names port 0 and no request is ever
  // counted.
  PasswordServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // len goes in as the size of addr, and getsockname overwrites addr with the bound address,
    // which is where the chosen port comes from.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    // The port arrives in network byte order; url() needs it in host order.
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only after fd_ listens and port_ is set, so a client built from
    // url() can connect at once.
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown makes the accept4 blocked in serve() fail, so serve returns and the join can finish.
  // The descriptor is closed only after the join, so the thread never touches a closed, possibly
  // reused descriptor number.
  ~PasswordServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // The path is never looked at: serve() gives every request the same answer.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }
  // Atomic because serve() increments it on its own thread while the test reads it.
  int requests() const { return requests_.load(); }

 private:
  // Handles one connection at a time until accept4 fails. It reads only as far as the blank line
  // that ends the headers, or until the peer closes, and ignores any body. Each connection is
  // counted, even one that sent nothing, and each is closed after the one answer.
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      ssize_t n;
      // The check for the header end comes before every read, so a request that arrives whole in
      // the first read costs exactly one read.
      while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0) {
        req.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      // A 401 with a Basic challenge makes git look for credentials. Content-Length 0 and
      // Connection: close tell it the response is complete and the connection will not be reused.
      const std::string answer =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"repo\"\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  // Stays -1 if socket fails; bind on -1 then fails and the constructor reports the failure.
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

// A bare remote "remote.git" with one commit on main, pushed from "seed"
// (which later pushes the upstream's new commits), and a clone "a" whose
// main tracks origin/main.
class GitChange : public GitTest {
 protected:
  // Order matters here. The seed pushes main before "a" is cloned, so the clone's main tracks
  // origin/main at base_. The bin directory later holds the helper scripts some tests write.
  void SetUp() override {
    // Stops here if the base fixture failed, instead of running git in a root that may not exist.
    ASSERT_NO_FATAL_FAILURE(GitTest::SetUp());
    init_bare("remote.git");
    init("seed");
    put("seed/f.txt", "one\n");
    base_ = commit("seed", "base");
    // After this push the remote has main; the clone on the next line then gets main with
    // origin/main as its upstream.
    git("seed", {"push", "-q", at("remote.git"), "main"});
    git(".", {"clone", "-q", at("remote.git"), "a"});
    dir("bin");
  }

  // A new upstream commit changing f.txt.
  std::string advance_upstream(const std::string& content) {
    // Commits in seed and pushes to the remote only. "a" sees the commit only after one of its own
    // fetches or pulls. Returns the new commit's oid, which tests compare with from_oid, to_oid
    // and rev().
    put("seed/f.txt", content);
    const std::string oid = commit("seed", "upstream " + content);
    git("seed", {"push", "-q", at("remote.git"), "main"});
    return oid;
  }
  // Every ref "a" has under refs/zorv/. The pull's temporary refs live there, so an empty string
  // means each pull deleted the one it made.
  std::string temporary_refs() { return git("a", {"for-each-ref", "refs/zorv/"}); }

  // A stand-in git on PATH that runs the installed one; `body` sees the
  // command's name in $3 and the repository in $2.
  void wrap_git(const std::string& body) {
    // When the first argument is not -C, the script runs the installed git untouched. For the form
    // git -C <repo> <command> …, the body runs first and the real git follows. Bodies write their
    // notes to "$2/../name", next to the repository, which for "a" is the test root where slurp
    // reads them. The real git is taken from /usr/bin/git.
    fake_git("REAL=/usr/bin/git\n[ \"$1\" = -C ] || exec $REAL \"$@\"\n" + body + "\nexec $REAL \"$@\"\n");
  }

  // The operation's outcome when it is cancelled as soon as `marker`
  // holds something, and how long the answer took after the cancel.
  std::pair<std::string, std::chrono::steady_clock::duration> cancelled_run(size_t index, json input,
                                                                            const std::string& marker) {
    // The canceller polls `marker` every 5ms, at most 2000 times (about ten seconds), and cancels
    // either way, so a marker that never appears still ends the run. `fired` is written on the
    // canceller thread and read only after join, which orders the two. The duration runs from the
    // cancel to the moment run_op returned.
    rt::CancellationToken token;
    std::chrono::steady_clock::time_point fired;
    std::thread canceller([&] {
      for (int i = 0; i < 2000 && slurp(marker).empty(); ++i) std::this_thread::sleep_for(5ms);
      fired = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto out = run_op(index, std::move(input), token);
    const auto answered = std::chrono::steady_clock::now();
    canceller.join();
    return {testing::show(out), answered - fired};
  }

  // The commit the seed pushed in SetUp: HEAD of "a" before any pull.
  std::string base_;
};

// ---------------------------------------------------------------- git.pull

TEST_F(GitChange, PullFollowsTheUpstreamAndLeavesNoTemporaryRef) {
  // Each result is compared as dumped text. nlohmann::json keeps object keys sorted, so the
  // expected objects dump in the same key order.
  const std::string root = at("a");
  const json pull{{"path", "a"}};
  auto branch_result = [&](const char* variant) {
    return json{{"branch", "main"}, {"remote", "origin"}, {"root", root}, {"variant", variant}}.dump();
  };

  // Nothing new upstream yet: up_to_date, with the branch and remote it resolved.
  EXPECT_EQ(call(kGitPull, pull), branch_result("up_to_date"));

  const std::string next = advance_upstream("two\n");
  // A fast-forward reports the old tip (base_) and the new one, and moves HEAD and the working
  // tree to it.
  EXPECT_EQ(call(kGitPull, pull), json({{"branch", "main"},
                                         {"from_oid", base_},
                                         {"remote", "origin"},
                                         {"root", root},
                                         {"to_oid", next},
                                         {"variant", "pulled"}})
                                       .dump());
  EXPECT_EQ(rev("a", "HEAD"), next);
  EXPECT_EQ(slurp("a/f.txt"), "two\n");

  // Strictly ahead of the upstream is up to date too.
  put("a/g.txt", "local\n");
  // "a" is now strictly ahead of origin/main, so the upstream is already an ancestor of HEAD.
  const std::string local = commit("a", "local");
  EXPECT_EQ(call(kGitPull, pull), branch_result("up_to_date"));

  // Both moved: nothing is touched.
  advance_upstream("three\n");
  // With commits on both sides no fast-forward exists. HEAD, f.txt and the status stay as they
  // were.
  EXPECT_EQ(call(kGitPull, pull), branch_result("diverged"));
  EXPECT_EQ(rev("a", "HEAD"), local);
  EXPECT_EQ(slurp("a/f.txt"), "two\n");
  EXPECT_EQ(git("a", {"status", "--porcelain"}), "");

  // After pulls ending in up_to_date, pulled and diverged, no temporary ref is left.
  EXPECT_EQ(temporary_refs(), "");
}

TEST_F(GitChange, PullFailuresOfTheFetchAndTheMerge) {
  const std::string root = at("a");
  const json pull{{"path", "a"}};

  // Local changes the fast-forward would overwrite: the merge refuses.
  advance_upstream("two\n");
  // The upstream changes f.txt and the working copy has its own edit, so merge --ff-only refuses.
  // The result carries git's nonzero exit code and stderr naming the file, and neither HEAD nor
  // the edit moves.
  put("a/f.txt", "dirty\n");
  auto refused = json::parse(call(kGitPull, pull));
  EXPECT_EQ(refused["variant"], "pull_failed") << refused;
  EXPECT_NE(refused["exit_code"], 0);
  EXPECT_NE(refused["stderr"].get<std::string>().find("f.txt"), std::string::npos) << refused;
  EXPECT_EQ(refused["branch"], "main");
  EXPECT_EQ(rev("a", "HEAD"), base_);
  EXPECT_EQ(slurp("a/f.txt"), "dirty\n");
  // Restores f.txt so the later cases start from a clean tree.
  git("a", {"checkout", "-q", "--", "f.txt"});

  // The branch deleted on the remote while a stale tracking ref remains.
  git("remote.git", {"update-ref", "-d", "refs/heads/main"});
  EXPECT_NE(git("a", {"for-each-ref", "refs/remotes/origin/main"}), "");
  EXPECT_EQ(call(kGitPull, pull),
            json({{"branch", "main"}, {"remote", "origin"}, {"root", root}, {"variant", "upstream_gone"}}).dump());

  // A remote that is not there at all: git's own words, and no branch.
  git("a", {"remote", "set-url", "origin", "file:///nonexistent/repo.git"});
  auto failed = json::parse(call(kGitPull, pull));
  EXPECT_EQ(failed["variant"], "fetch_failed") << failed;
  EXPECT_EQ(failed["exit_code"], 128);
  EXPECT_FALSE(failed.contains("branch"));
  EXPECT_EQ(failed["remote"], "origin");
  const std::string err = failed["stderr"];
  EXPECT_NE(err.find("nonexistent"), std::string::npos) << err;
  EXPECT_FALSE(err.ends_with("\n"));

  EXPECT_EQ(temporary_refs(), "");
}

TEST_F(GitChange, PullOutcomesBeforeAnyFetch) {
  // "fresh" has no commit (unborn_branch). "detached" has a detached HEAD. "merge-only" and
  // "remote-only" each lack one half of main's upstream configuration, and either half missing
  // gives no_upstream.
  init("fresh");
  git(".", {"clone", "-q", at("remote.git"), "detached"});
  git("detached", {"checkout", "-q", "--detach"});
  git(".", {"clone", "-q", at("remote.git"), "merge-only"});
  git("merge-only", {"config", "--unset", "branch.main.remote"});
  git(".", {"clone", "-q", at("remote.git"), "remote-only"});
  git("remote-only", {"config", "--unset", "branch.main.merge"});
  // A bare fetch would fail loudly here; none must run.
  wrap_git("[ \"$3\" = fetch ] && { echo fetched >> \"$2/../fetches\"; }");
  ScopedPath path(fake_path());

  struct Case {
    const char* path;
    std::string want;
  };
  const Case cases[] = {
      {"fresh", R"({"variant":"unborn_branch"})"},
      {"detached", R"({"variant":"detached_head"})"},
      {"merge-only", json({{"branch", "main"}, {"root", at("merge-only")}, {"variant", "no_upstream"}}).dump()},
      {"remote-only", json({{"branch", "main"}, {"root", at("remote-only")}, {"variant", "no_upstream"}}).dump()},
      {"nowhere", R"({"variant":"not_a_repo"})"},
  };
  // Paths are relative to the test root. "nowhere" does not exist and gives not_a_repo.
  for (const auto& c : cases) EXPECT_EQ(call(kGitPull, {{"path", c.path}}), c.want) << c.path;
  // None of the five cases got as far as a fetch.
  EXPECT_EQ(slurp("fetches"), "");
}

// Records every wrapped command from its subcommand on and checks the exact sequence of both
// pulls, including the temporary ref's name.
TEST_F(GitChange, PullCommandLinesAndItsTemporaryRefs) {
  const std::string next = advance_upstream("two\n");
  wrap_git("echo \"${*:3}\" >> \"$2/../argv\"");
  ScopedPath path(fake_path());
  // First a fast-forward and then a pull with nothing new, so the two command sequences differ in
  // length.
  ASSERT_EQ(json::parse(call(kGitPull, {{"path", "a"}}))["variant"], "pulled");
  ASSERT_EQ(json::parse(call(kGitPull, {{"path", "a"}}))["variant"], "up_to_date");

  // The two pulls' refs: this process's id and two consecutive numbers.
  std::vector<std::string> lines;
  std::istringstream in(slurp("argv"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The pulled case runs 15 commands. The up_to_date case runs 9, because it stops after the first
  // ancestry check finds the upstream tip already in HEAD.
  ASSERT_EQ(lines.size(), 15u + 9u) << slurp("argv");
  const std::string fetch_prefix = "fetch --no-recurse-submodules origin +refs/heads/main:";
  // Index 5 is the first pull's fetch. The leading + forces the temporary ref to the remote tip
  // whatever it held before.
  ASSERT_TRUE(lines[5].starts_with(fetch_prefix)) << lines[5];
  const std::string first = lines[5].substr(fetch_prefix.size());
  // The temporary ref is refs/zorv/pull/<this process's id>-<number>, which keeps pulls from
  // different processes apart.
  const std::string pid_part = "refs/zorv/pull/" + std::to_string(::getpid()) + "-";
  ASSERT_TRUE(first.starts_with(pid_part)) << first;
  // The number is parsed so the second pull's name can be predicted as n + 1.
  const uint64_t n = std::stoull(first.substr(pid_part.size()));

  // Locate the repository, read HEAD's branch and commit, read the upstream configuration, fetch
  // into the temporary ref, resolve it to a commit and delete it at once, before any merge. Next
  // come two ancestry checks: the upstream in HEAD means up to date, HEAD in the upstream means a
  // fast-forward is possible. HEAD is read again before and after merge --ff-only, which merges by
  // oid and not by ref name.
  const std::vector<std::string> want = {
      "rev-parse --show-toplevel --absolute-git-dir",
      "symbolic-ref --quiet HEAD",
      "rev-parse --verify --quiet HEAD^{commit}",
      "config --get branch.main.merge",
      "config --get branch.main.remote",
      fetch_prefix + first,
      "rev-parse --verify --quiet " + first + "^{commit}",
      "update-ref -d " + first,
      "merge-base --is-ancestor " + next + " HEAD",
      "merge-base --is-ancestor HEAD " + next,
      "symbolic-ref --quiet HEAD",
      "rev-parse --verify --quiet HEAD^{commit}",
      "merge --ff-only " + next,
      "symbolic-ref --quiet HEAD",
      "rev-parse --verify --quiet HEAD^{commit}",
  };
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(lines[i], want[i]) << i;
  // The second pull's ref uses the next number, so the counter goes up by one per pull.
  const std::string second = pid_part + std::to_string(n + 1);
  // Offsets within the second pull's 9 commands: the fetch at 5, the deletion at 7 and the
  // ancestry check that ends it at 8.
  EXPECT_EQ(lines[15 + 5], fetch_prefix + second);
  EXPECT_EQ(lines[15 + 7], "update-ref -d " + second);
  EXPECT_EQ(lines[15 + 8], "merge-base --is-ancestor " + next + " HEAD");
  EXPECT_EQ(temporary_refs(), "");
}

TEST_F(GitChange, PullNoticesARepositoryChangedUnderIt) {
  advance_upstream("two\n");
  // "other" is made at base_, since "a" has not fetched the new upstream commit. Checking it out
  // changes the branch but not the commit.
  git("a", {"branch", "-q", "other"});
  struct Case {
    std::string meddle;  // run by the stand-in git after the named command
    std::string head_after;
  };
  // Each case runs the real command, keeps its exit code in rc, changes the repository and exits
  // with rc, so the pull sees its command succeed and only the later re-reads of HEAD can catch
  // the change.
  const Case cases[] = {
      // Another branch checked out while the fetch ran: stopped before the merge.
      {"[ \"$3\" = fetch ] && { $REAL \"$@\"; rc=$?; $REAL -C \"$2\" checkout -q other; exit $rc; }", base_},
      // The branch moved away again right after the merge.
      {"[ \"$3\" = merge ] && { $REAL \"$@\"; rc=$?; $REAL -C \"$2\" reset -q --hard " + base_ + "; exit $rc; }",
       base_},
  };
  for (const auto& c : cases) {
    // Every case starts on main at base_, whatever the previous case left.
    git("a", {"checkout", "-q", "main"});
    git("a", {"reset", "-q", "--hard", base_});
    wrap_git(c.meddle);
    ScopedPath path(fake_path());
    // Both changes are reported as io_error. In the second case the merge had moved main forward
    // before the meddling reset it back to base_.
    EXPECT_EQ(call(kGitPull, {{"path", "a"}}), "io_error: repository changed during the pull; retry") << c.meddle;
    EXPECT_EQ(rev("a", "HEAD"), c.head_after);
    EXPECT_EQ(temporary_refs(), "");
  }
}

TEST_F(GitChange, PullKeepsOptionLikeConfigurationOffTheCommandLine) {
  // Notes only each command's name, enough to show whether a fetch ran.
  wrap_git("echo \"$3\" >> \"$2/../commands\"");
  struct Case {
    const char* key;
    const char* value;
  };
  // Configuration values that begin with "--", once as the remote and once as the merge ref.
  const Case cases[] = {
      {"branch.main.remote", "--upload-pack=touch pwned"},
      {"branch.main.merge", "--upload-pack=touch pwned"},
  };
  for (const auto& c : cases) {
    git(".", {"clone", "-q", at("remote.git"), "c"});
    // "--" stops git config from reading the leading-dash value as one of its own options.
    git("c", {"config", "--", c.key, c.value});
    // Clears the notes of the previous case.
    std::remove(at("commands").c_str());
    {
      ScopedPath path(fake_path());
      // Both keys give the same invalid_input text.
      EXPECT_EQ(call(kGitPull, {{"path", "c"}}), "invalid_input: remote is not a valid remote name") << c.key;
    }
    // The pull stopped before any fetch.
    EXPECT_EQ(slurp("commands").find("fetch"), std::string::npos) << slurp("commands");
    // Removes the clone so the next case can clone "c" again.
    std::filesystem::remove_all(at("c"));
  }
}

TEST_F(GitChange, CancellingAPullDuringItsFetchStillDeletesTheTemporaryRef) {
  advance_upstream("two\n");
  // The real fetch runs (the ref exists), then git lingers with a child.
  wrap_git(
      "if [ \"$3\" = fetch ]; then $REAL \"$@\"; sleep 60 & echo $! > \"$2/../child\"; echo $$ > \"$2/../pid\";"
      " wait; fi");
  ScopedPath path(fake_path());
  auto [shown, took] = cancelled_run(kGitPull, {{"path", "a"}}, "pid");
  // A cancel during the fetch gets the plain message. The ref is still deleted, HEAD stays at
  // base_, and both the script and its background child are gone.
  EXPECT_EQ(shown, "cancelled: git operation was cancelled while git was running");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(temporary_refs(), "");
  EXPECT_EQ(rev("a", "HEAD"), base_);
  for (const char* f : {"pid", "child"}) {
    const pid_t pid = std::stoi(slurp(f));
    EXPECT_TRUE(gone_within(pid)) << f;
  }
}

TEST_F(GitChange, CancellingAPullDuringItsMergeSaysTheBranchMayHaveMoved) {
  advance_upstream("two\n");
  // The merge becomes a long sleep. The temporary ref was deleted before the merge, so it is gone
  // here too.
  wrap_git("[ \"$3\" = merge ] && { echo $$ > \"$2/../pid\"; exec sleep 60; }");
  ScopedPath path(fake_path());
  auto [shown, took] = cancelled_run(kGitPull, {{"path", "a"}}, "pid");
  // A cancel during the merge says the branch or the working tree may have moved.
  EXPECT_EQ(shown,
            "cancelled: cancelled while git was running; the merge may have updated the branch or the working tree");
  EXPECT_LT(took, 5s);
  EXPECT_EQ(temporary_refs(), "");
}

// ---------------------------------------------------------------- git.fetch

TEST_F(GitChange, FetchUpdatesTrackingRefsFromTheResolvedRemote) {
  const std::string root = at("a");
  const std::string next = advance_upstream("two\n");
  // Notes each fetch's arguments so the final check sees every command line.
  wrap_git("[ \"$3\" = fetch ] && echo \"${*:3}\" >> \"$2/../argv\"");
  ScopedPath path(fake_path());
  auto fetched = [&](const char* remote) {
    return json({{"remote", remote}, {"root", root}, {"variant", "fetched"}}).dump();
  };
  // With no remote given, the branch's configured remote (origin) is fetched. origin/main moves to
  // the new tip while HEAD stays put, since a fetch does not merge.
  EXPECT_EQ(call(kGitFetch, {{"path", "a"}}), fetched("origin"));
  EXPECT_EQ(rev("a", "origin/main"), next);
  EXPECT_EQ(rev("a", "HEAD"), base_);

  // A branch the remote no longer has goes only with prune.
  git("seed", {"push", "-q", at("remote.git"), "main:gone"});
  // prune may not be null while remote may be. Only the error code is compared. This call never
  // reaches git, so it leaves no line in argv.
  EXPECT_EQ(call(kGitFetch, {{"path", "a"}, {"remote", "origin"}, {"prune", nullptr}}).substr(0, 13),
            "invalid_input");
  EXPECT_EQ(call(kGitFetch, {{"path", "a"}, {"remote", nullptr}}), fetched("origin"));
  // The remote drops "gone". Without prune the tracking ref stays; with prune it goes.
  git("remote.git", {"update-ref", "-d", "refs/heads/gone"});
  EXPECT_EQ(call(kGitFetch, {{"path", "a"}, {"prune", false}}), fetched("origin"));
  EXPECT_NE(git("a", {"for-each-ref", "refs/remotes/origin/gone"}), "");
  EXPECT_EQ(call(kGitFetch, {{"path", "a"}, {"prune", true}}), fetched("origin"));
  EXPECT_EQ(git("a", {"for-each-ref", "refs/remotes/origin/gone"}), "");

  // Detached, the fallback is origin.
  git("a", {"checkout", "-q", "--detach"});
  EXPECT_EQ(call(kGitFetch, {{"path", "a"}}), fetched("origin"));
  // Five fetches reached git, one per accepted call. Each names its remote explicitly and turns
  // off submodule recursion; only the prune call adds --prune.
  EXPECT_EQ(slurp("argv"),
            "fetch --no-recurse-submodules origin\n"
            "fetch --no-recurse-submodules origin\n"
            "fetch --no-recurse-submodules origin\n"
            "fetch --no-recurse-submodules --prune origin\n"
            "fetch --no-recurse-submodules origin\n");
}

TEST_F(GitChange, FetchRefusesOrMissesRemotes) {
  // Only a remote called "upstream", and no branch configuration for it.
  init("u");
  // The only remote is "upstream", so falling back to origin finds no remote at all.
  commit("u", "one");
  git("u", {"remote", "add", "upstream", at("remote.git")});
  wrap_git("[ \"$3\" = fetch ] && echo fetched >> \"$2/../fetches\"");
  ScopedPath path(fake_path());
  struct Case {
    json input;
    std::string want;
  };
  const std::string no_remote = json({{"root", at("u")}, {"variant", "no_remote"}}).dump();
  // A remote name that matches only in another case, or holds a space, is looked up and reported
  // as no_remote. A leading dash, an empty name or an embedded NUL is refused as invalid_input,
  // and that check comes before the repository is looked for.
  const Case cases[] = {
      {{{"path", "u"}}, no_remote},
      {{{"path", "u"}, {"remote", "Upstream"}}, no_remote},
      {{{"path", "u"}, {"remote", "up stream"}}, no_remote},
      {{{"path", "nowhere"}}, R"({"variant":"not_a_repo"})"},
      // Checked before the repository is looked for.
      {{{"path", "nowhere"}, {"remote", "--upload-pack=touch pwned"}},
       "invalid_input: remote is not a valid remote name"},
      {{{"path", "u"}, {"remote", ""}}, "invalid_input: remote is not a valid remote name"},
      {{{"path", "u"}, {"remote", std::string("up\0stream", 9)}}, "invalid_input: remote is not a valid remote name"},
      {{{"path", "u"}, {"prune", "yes"}},
       "invalid_input: invalid git.fetch input: invalid type: string \"yes\", expected a boolean"},
  };
  // The last case is a JSON type error on prune, with the deserializer's own text.
  for (const auto& c : cases) EXPECT_EQ(call(kGitFetch, c.input), c.want) << c.input.dump();
  // No case above ran a fetch.
  EXPECT_EQ(slurp("fetches"), "");
  // Naming the existing remote explicitly works.
  EXPECT_EQ(json::parse(call(kGitFetch, {{"path", "u"}, {"remote", "upstream"}}))["variant"], "fetched");
}

TEST_F(GitChange, RemotesThatRefuseFailAtOnceWithGitsOwnText) {
  // An HTTP remote that always wants credentials, for the second case.
  PasswordServer server;
  struct Case {
    std::string url;
    std::string says;
  };
  // One remote that does not exist and one that asks for a password. For the second, git reports
  // that terminal prompts are disabled instead of waiting for someone to type.
  const Case cases[] = {
      {"file:///nonexistent/repo.git", "nonexistent"},
      {server.url(), "terminal prompts disabled"},
  };
  for (const auto& c : cases) {
    git("a", {"remote", "set-url", "origin", c.url});
    // One bound covers all three operations, so none of them waits on a prompt.
    const auto started = std::chrono::steady_clock::now();
    auto fetched = json::parse(call(kGitFetch, {{"path", "a"}}));
    auto pushed = json::parse(call(kGitPush, {{"path", "a"}}));
    auto pulled = json::parse(call(kGitPull, {{"path", "a"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // A pull fails in its fetch, so its variant is fetch_failed, like git.fetch's.
    for (const auto& [result, variant] :
         {std::pair{fetched, "fetch_failed"}, std::pair{pushed, "push_failed"}, std::pair{pulled, "fetch_failed"}}) {
      EXPECT_EQ(result["variant"], variant) << result;
      EXPECT_EQ(result["exit_code"], 128) << result;
      EXPECT_EQ(result["remote"], "origin") << result;
      EXPECT_NE(result["stderr"].get<std::string>().find(c.says), std::string::npos) << result;
    }
  }
  // At least one request reached the server, so the failures above came from its challenge and not
  // from a connection error.
  EXPECT_GT(server.requests(), 0);
  // The pull's failed fetch left no temporary ref.
  EXPECT_EQ(temporary_refs(), "");
}

TEST_F(GitChange, NoAskpassProgramIsRunWhateverTheUsersSettings) {
  // Desktop sessions and editors' terminals name a program that asks the
  // person at the screen; git would run it before its own terminal prompt.
  PasswordServer server;
  git("a", {"remote", "set-url", "origin", server.url()});
  // A helper that writes its arguments to "asked" and fails. Any run of it would show up in that
  // file.
  put("bin/askpass", "#!/bin/sh\necho \"$*\" >> \"" + at("asked") + "\"\nexit 1\n", 0755);
  const std::string askpass = at("bin/askpass");
  struct Form {
    // null stands for the core.askPass form.
    const char* variable;  // else core.askPass in the repository
  };
  for (const Form form : {Form{"GIT_ASKPASS"}, Form{"SSH_ASKPASS"}, Form{nullptr}}) {
    const std::string name = form.variable ? form.variable : "core.askPass";
    // The optional sets a variable only for the two environment forms, and ends with the
    // iteration.
    std::optional<testing::ScopedVar> var;
    if (form.variable) var.emplace(form.variable, askpass);
    else git("a", {"config", "core.askPass", askpass});
    const auto started = std::chrono::steady_clock::now();
    // All three operations go to the password server, and each must end in git's disabled-prompt
    // text.
    for (const auto& [op, variant] : {std::pair{kGitFetch, "fetch_failed"}, std::pair{kGitPush, "push_failed"},
                                      std::pair{kGitPull, "fetch_failed"}}) {
      auto result = json::parse(call(op, {{"path", "a"}}));
      EXPECT_EQ(result["variant"], variant) << name << " " << result;
      EXPECT_TRUE(result["stderr"].get<std::string>().ends_with("terminal prompts disabled")) << name << " " << result;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << name;
    // None of the three ways of naming the helper got it run.
    EXPECT_EQ(slurp("asked"), "") << name;
    // Clears the configured helper so later runs do not inherit it.
    if (!form.variable) git("a", {"config", "--unset", "core.askPass"});
  }
  EXPECT_GT(server.requests(), 0);
}

TEST_F(GitChange, ABranchSharingItsShortNameIsStillTheBranchPulledPushedAndShown) {
  // git's short form of such a branch is "heads/<name>", a branch no
  // configuration knows. git pull and git push are the oracle: both work.
  struct Case {
    std::string name;
    std::string branch;
    std::vector<std::vector<std::string>> setup;
  };
  // A tag named main makes "main" ambiguous. A branch named HEAD needs its merge ref set to main
  // and push.default upstream, so git push sends it to main.
  const Case cases[] = {
      {"a tag named like the branch", "main", {{"tag", "main"}}},
      {"a branch named HEAD", "HEAD",
       {{"update-ref", "refs/heads/HEAD", "HEAD"},
        {"symbolic-ref", "HEAD", "refs/heads/HEAD"},
        {"config", "branch.HEAD.merge", "refs/heads/main"},
        {"config", "push.default", "upstream"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string clone = "c" + std::to_string(n++);
    git(".", {"clone", "-q", at("remote.git"), clone});
    // The branch's own remote, which only its configuration names.
    git(clone, {"remote", "add", "up", at("remote.git")});
    git(clone, {"fetch", "-q", "up"});
    for (const auto& args : c.setup) git(clone, args);
    git(clone, {"config", "branch." + c.branch + ".remote", "up"});
    const std::string root = at(clone);

    // Brings seed up to what the previous case pushed, so the next upstream commit fast-forwards
    // the remote.
    git("seed", {"pull", "-q", "--ff-only", at("remote.git"), "main"});  // the clone before pushed
    const std::string tip = advance_upstream("for " + clone + "\n");
    auto pulled = json::parse(call(kGitPull, {{"path", clone}}));
    EXPECT_EQ(pulled["variant"], "pulled") << c.name << " " << pulled;
    EXPECT_EQ(pulled["branch"], c.branch) << c.name;
    EXPECT_EQ(pulled["remote"], "up") << c.name;
    // The branch itself moved, not a ref of the same short name.
    EXPECT_EQ(rev(clone, "refs/heads/" + c.branch), tip) << c.name;

    put(clone + "/mine.txt", clone + "\n");
    const std::string mine = commit(clone, "mine");
    EXPECT_EQ(call(kGitPush, {{"path", clone}}),
              json({{"branch", c.branch}, {"remote", "up"}, {"root", root}, {"variant", "pushed"}}).dump())
        << c.name;
    // The push landed on the remote's main, the branch's upstream.
    EXPECT_EQ(rev("remote.git", "refs/heads/main"), mine) << c.name;
    EXPECT_EQ(call(kGitFetch, {{"path", clone}}), json({{"remote", "up"}, {"root", root}, {"variant", "fetched"}}).dump())
        << c.name;

    // git.refs and git.state report the branch's own name, not git's short form "heads/<name>".
    EXPECT_EQ(json::parse(call(testing::kGitRefs, {{"path", clone}}))["head_branch"], c.branch) << c.name;
    EXPECT_EQ(json::parse(call(testing::kGitState, {{"path", clone}}))["branch"], c.branch) << c.name;
  }
}

TEST_F(GitChange, CancellingAFetchKillsGitAndWhatItStarted) {
  // The remote's upload-pack, a child of git's, hangs.
  put("bin/hang-upload-pack", "#!/bin/bash\necho $$ > \"" + at("helper") + "\"\nexec sleep 60\n", 0755);
  // The local transport runs this helper as the remote side of the fetch, a child of git's. It
  // records its pid and hangs.
  git("a", {"config", "remote.origin.uploadpack", at("bin/hang-upload-pack")});
  auto [shown, took] = cancelled_run(kGitFetch, {{"path", "a"}}, "helper");
  EXPECT_EQ(shown, "cancelled: cancelled while git was running; the fetch may have updated some remote-tracking refs");
  EXPECT_LT(took, 5s);
  const pid_t helper = std::stoi(slurp("helper"));
  // The helper is gone as well, not only git.
  EXPECT_TRUE(gone_within(helper));
}

TEST_F(GitChange, ACancelledFetchLeavesNoKeepOrLockFileBehind) {
  advance_upstream("two\n");
  // The fetched objects stay one pack, which a .keep file pins while git
  // works; the cancel lands while git holds the pack and the ref locks:
  // its reference-transaction hook, once the update is prepared, notes what
  // the pack directory holds and stalls.
  git("a", {"config", "fetch.unpackLimit", "1"});
  // At the "prepared" state the hook lists the pack directory and records its parent's pid, then
  // stalls, so the cancel lands while git holds the pack and the ref locks.
  put("a/.git/hooks/reference-transaction",
      "#!/bin/sh\n[ \"$1\" = prepared ] || exit 0\nls .git/objects/pack > \"" + at("packs") + "\"\necho $PPID > \"" +
          at("fetching") + "\"\nexec sleep 60\n",
      0755);
  auto [shown, took] = cancelled_run(kGitFetch, {{"path", "a"}}, "fetching");
  EXPECT_EQ(shown, "cancelled: cancelled while git was running; the fetch may have updated some remote-tracking refs");
  EXPECT_LT(took, 5s);
  // Shows the .keep existed when the cancel came, so its absence below means it was removed.
  EXPECT_NE(slurp("packs").find(".keep"), std::string::npos) << slurp("packs");
  const pid_t fetch = std::stoi(slurp("fetching"));
  ASSERT_TRUE(gone_within(fetch));
  std::vector<std::string> left;
  // Walks the whole .git directory for any .keep or .lock that survived.
  for (const auto& e : std::filesystem::recursive_directory_iterator(at("a/.git"))) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".keep") || name.ends_with(".lock")) left.push_back(e.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
}

// ---------------------------------------------------------------- git.push

TEST_F(GitChange, PushPublishesOnlyWhenAsked) {
  const std::string root = at("a");
  git("a", {"checkout", "-q", "-b", "feat"});
  put("a/feat.txt", "x\n");
  const std::string feat = commit("a", "feat");

  // A branch with no upstream is not published: no_upstream, and the remote has no feat.
  EXPECT_EQ(call(kGitPush, {{"path", "a"}}),
            json({{"branch", "feat"}, {"remote", "origin"}, {"root", root}, {"variant", "no_upstream"}}).dump());
  EXPECT_EQ(git("remote.git", {"for-each-ref", "refs/heads/feat"}), "");

  // set_upstream pushes and records the upstream, as branch.feat.merge shows.
  EXPECT_EQ(call(kGitPush, {{"path", "a"}, {"set_upstream", true}}),
            json({{"branch", "feat"}, {"remote", "origin"}, {"root", root}, {"variant", "pushed"}}).dump());
  EXPECT_EQ(rev("remote.git", "feat"), feat);
  EXPECT_EQ(git("a", {"config", "--get", "branch.feat.merge"}), "refs/heads/feat\n");

  // With the upstream recorded a plain push follows.
  put("a/feat.txt", "y\n");
  const std::string more = commit("a", "more");
  // With the upstream recorded, a plain push publishes the new commit.
  EXPECT_EQ(json::parse(call(kGitPush, {{"path", "a"}}))["variant"], "pushed");
  EXPECT_EQ(rev("remote.git", "feat"), more);

  // The remote moved meanwhile: rejected, git's exit code 1.
  advance_upstream("two\n");
  git("a", {"checkout", "-q", "main"});
  put("a/f.txt", "mine\n");
  commit("a", "mine");
  auto rejected = json::parse(call(kGitPush, {{"path", "a"}}));
  EXPECT_EQ(rejected["variant"], "rejected") << rejected;
  EXPECT_FALSE(rejected.contains("exit_code"));
  EXPECT_NE(rejected["stderr"].get<std::string>().find("rejected"), std::string::npos) << rejected;
  EXPECT_EQ(rejected["branch"], "main");
}

TEST_F(GitChange, PushResolvesItsRemote) {
  // Only a remote called "upstream", no branch configuration.
  init("u");
  commit("u", "one");
  git("u", {"remote", "add", "upstream", at("remote.git")});
  const std::string u = at("u");
  // Without an upstream the remote is null. With set_upstream the fallback, origin, does not
  // exist, so no_remote.
  EXPECT_EQ(call(kGitPush, {{"path", "u"}}),
            json({{"branch", "main"}, {"remote", nullptr}, {"root", u}, {"variant", "no_upstream"}}).dump());
  EXPECT_EQ(call(kGitPush, {{"path", "u"}, {"set_upstream", true}}),
            json({{"branch", "main"}, {"root", u}, {"variant", "no_remote"}}).dump());

  // With an upstream, the destination git's own precedence picks, as
  // reported; the push itself is a plain one.
  init_bare("other.git");
  init_bare("third.git");
  git("a", {"remote", "add", "other", at("other.git")});
  git("a", {"remote", "add", "third", at("third.git")});
  struct Case {
    std::vector<std::pair<std::string, std::string>> config;
    std::string remote;
  };
  // branch.<name>.pushRemote wins over remote.pushDefault, which wins over origin.
  const Case cases[] = {
      {{{"branch.main.pushRemote", "other"}, {"remote.pushDefault", "third"}}, "other"},
      {{{"remote.pushDefault", "third"}}, "third"},
      {{}, "origin"},
  };
  wrap_git("[ \"$3\" = push ] && echo \"${*:3}\" >> \"$2/../argv\"");
  for (const auto& c : cases) {
    (void)git_may_fail("a", {"config", "--unset-all", "branch.main.pushRemote"});
    (void)git_may_fail("a", {"config", "--unset-all", "remote.pushDefault"});
    for (const auto& [k, v] : c.config) git("a", {"config", k, v});
    ScopedPath path(fake_path());
    EXPECT_EQ(json::parse(call(kGitPush, {{"path", "a"}, {"set_upstream", true}}))["remote"], c.remote);
  }
  // Each push ran as a bare "git push", leaving git to pick the destination.
  EXPECT_EQ(slurp("argv"), "push\npush\npush\n");
  // Both extra remotes received main at base_, so git itself pushed to the remote reported.
  EXPECT_EQ(rev("other.git", "main"), base_);
  EXPECT_EQ(rev("third.git", "main"), base_);
}

TEST_F(GitChange, PushOutcomesBeforeAnyPush) {
  init("fresh");
  git(".", {"clone", "-q", at("remote.git"), "detached"});
  git("detached", {"checkout", "-q", "--detach"});
  git(".", {"clone", "-q", at("remote.git"), "dash"});
  // A remote named "-x", set with "--" so git config accepts the leading dash, and the branch feat
  // configured to use it.
  git("dash", {"config", "--", "remote.-x.url", at("remote.git")});
  git("dash", {"checkout", "-q", "-b", "feat"});
  git("dash", {"config", "--", "branch.feat.remote", "-x"});
  wrap_git("[ \"$3\" = push ] && echo pushed >> \"$2/../pushes\"");
  ScopedPath path(fake_path());
  struct Case {
    json input;
    std::string want;
  };
  const Case cases[] = {
      {{{"path", "fresh"}, {"set_upstream", true}}, R"({"variant":"unborn_branch"})"},
      {{{"path", "detached"}}, R"({"variant":"detached_head"})"},
      {{{"path", "nowhere"}}, R"({"variant":"not_a_repo"})"},
      {{{"path", "dash"}, {"set_upstream", true}}, "invalid_input: remote is not a valid remote name"},
      {{{"path", "dash"}, {"set_upstream", 1}},
       "invalid_input: invalid git.push input: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(kGitPush, c.input), c.want) << c.input.dump();
  // None of the cases reached git push.
  EXPECT_EQ(slurp("pushes"), "");
}

TEST_F(GitChange, CancellingAPushSaysItMayHaveReachedTheRemote) {
  put("a/f.txt", "two\n");
  commit("a", "two");
  // The pre-push hook runs after git has begun talking to the remote. It records its pid and
  // stalls, so the cancel lands mid-push.
  put("a/.git/hooks/pre-push", "#!/bin/bash\necho $$ > \"" + at("hook") + "\"\nexec sleep 60\n", 0755);
  auto [shown, took] = cancelled_run(kGitPush, {{"path", "a"}}, "hook");
  EXPECT_EQ(shown, "cancelled: cancelled while git was running; the push may have reached the remote");
  EXPECT_LT(took, 5s);
  const pid_t hook = std::stoi(slurp("hook"));
  EXPECT_TRUE(gone_within(hook));
}

// ---------------------------------------------------------------- shared

TEST_F(GitChange, AncestryAndTheMutatingRunnersOtherOutcomes) {
  const std::string next = advance_upstream("two\n");
  // The fetch gives "a" the upstream commit's object, so `next` can be named in the ancestry
  // checks.
  git("a", {"fetch", "-q"});
  auto ctx = testing::git_context(root_);
  // True when `a` is an ancestor of `b`; an error shows as its wire name and message.
  auto ancestry = [&](std::string a, std::string b) -> std::string {
    auto r = block_on(is_ancestor(ctx, at("a"), std::move(a), std::move(b)));
    if (!r) return std::string(ops::wire_name(r.error().code)) + ": " + r.error().message;
    return *r ? "yes" : "no";
  };
  struct Case {
    std::string a, b, want;
  };
  // A commit counts as its own ancestor. HEAD (base_) precedes `next`, not the other way round. An
  // unknown name is an io_error carrying git's text.
  const Case cases[] = {
      {base_, "HEAD", "yes"},
      {"HEAD", "HEAD", "yes"},
      {next, "HEAD", "no"},
      {"HEAD", next, "yes"},
      {"nope", "HEAD", "io_error: git merge-base failed: fatal: Not a valid object name nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(ancestry(c.a, c.b), c.want) << c.a << " " << c.b;

  // Only a cancellation gets the note: exit codes and other failures pass.
  auto mutating = [&](std::vector<std::string> args) -> std::string {
    auto r = block_on(run_git_mutating(ctx, at("a"), std::move(args), kDefaultStdoutCap, "note"));
    if (!r) return std::string(ops::wire_name(r.error().code)) + ": " + r.error().message;
    return "exit " + std::to_string(r->status);
  };
  // Deleting a ref that does not exist exits 0 here.
  EXPECT_EQ(mutating({"update-ref", "-d", "refs/zorv/pull/none"}), "exit 0");
  // A failed merge is an exit status of 1 in the result, not an error.
  EXPECT_EQ(mutating({"merge", "--ff-only", "nope"}), "exit 1");
  ScopedPath path(root_ + "/bin");  // no git there
  // The context is made again after PATH changes, since it takes the environment when it is made.
  ctx = testing::git_context(root_);  // a context takes the environment as it is made
  EXPECT_EQ(mutating({"fetch"}), "spawn_failed: no usable git binary");
}


TEST_F(GitChange, ARunnerCancellationOfAQueryKeepsThePlainMessage) {
  // Stalls at the "remote" query the operations run while resolving a remote, before any fetch or
  // push.
  wrap_git("[ \"$3\" = remote ] && { echo $$ > \"$2/../pid\"; exec sleep 60; }");
  ScopedPath path(fake_path());
  for (size_t op : {kGitFetch, kGitPush}) {
    // Clears the previous operation's marker, so the cancel waits for this one's stall.
    std::remove(at("pid").c_str());
    json input{{"path", "a"}};
    if (op == kGitPush) {
      // The push runs on a new branch with set_upstream, so it gets as far as the stalled query.
      git("a", {"checkout", "-q", "-b", "feat"});
      input["set_upstream"] = true;
    }
    auto [shown, took] = cancelled_run(op, input, "pid");
    // A cancel during such a query keeps the plain message, without the fetch or push note.
    EXPECT_EQ(shown, "cancelled: git operation was cancelled while git was running") << op;
    EXPECT_LT(took, 5s);
  }
}

}  // namespace
}  // namespace zorv::git

namespace zorv::git {
namespace {

using nlohmann::json;
using zorv::fs::testing::catalogue_row;
using zorv::fs::testing::schema_at;
using zorv::fs::testing::variant_shapes;

TEST(GitChangeSchemas, CatalogueRowsAndVariants) {
  EXPECT_EQ(catalogue_row(testing::kGitFetch), "git.fetch v1: GitFetchInputV1 -> GitFetchResultV1");
  EXPECT_EQ(catalogue_row(testing::kGitPush), "git.push v1: GitPushInputV1 -> GitPushResultV1");
  EXPECT_EQ(catalogue_row(testing::kGitPull), "git.pull v1: GitPullInputV1 -> GitPullResultV1");
  // Both shared variants come last in each result's list of variants.
  const std::vector<std::string> shared = {"not_a_repo [GitNotARepoV1]: variant",
                                           "git_unavailable [GitUnavailableV1]: variant"};
  auto with_shared = [&](std::vector<std::string> v) {
    v.insert(v.end(), shared.begin(), shared.end());
    return v;
  };
  EXPECT_EQ(variant_shapes(schema_at(testing::kGitFetch).result),
            with_shared({"fetched: variant root remote", "fetch_failed: variant root remote exit_code stderr",
                         "no_remote: variant root"}));
  EXPECT_EQ(variant_shapes(schema_at(testing::kGitPush).result),
            with_shared({"pushed: variant root branch remote", "rejected: variant root branch remote stderr",
                         "push_failed: variant root branch remote exit_code stderr",
                         "no_upstream: variant root branch", "no_remote: variant root branch",
                         "detached_head: variant", "unborn_branch: variant"}));
  EXPECT_EQ(variant_shapes(schema_at(testing::kGitPull).result),
            with_shared({"pulled: variant root branch remote from_oid to_oid", "up_to_date: variant root branch remote",
                         "diverged: variant root branch remote", "upstream_gone: variant root branch remote",
                         "fetch_failed: variant root remote exit_code stderr",
                         "pull_failed: variant root branch remote exit_code stderr", "no_upstream: variant root branch",
                         "detached_head: variant", "unborn_branch: variant"}));
  // None of the three operations needs the gateway's HTTP.
  for (size_t i : {testing::kGitFetch, testing::kGitPush, testing::kGitPull}) {
    EXPECT_FALSE(ops::catalogue()[i].make()->needs_gateway_http()) << i;
  }
}

TEST(GitChangeSchemas, MembersAndTheirTexts) {
  const json fetch_in = schema_at(testing::kGitFetch).input;
  // Only path is required.
  EXPECT_EQ(fetch_in["required"], json::array({"path"}));
  EXPECT_EQ(fetch_in["properties"]["remote"],
            json::parse(R"({"default":null,"description":"Remote to fetch from. Absent resolves the checked-out )"
                        R"(branch's\nconfigured remote, else `origin`.","type":["string","null"]})"));
  EXPECT_EQ(fetch_in["properties"]["prune"],
            json::parse(R"({"default":false,"description":"Also drop remote-tracking refs the remote no longer )"
                        R"(has\n(`--prune`).","type":"boolean"})"));
  EXPECT_EQ(schema_at(testing::kGitPush).input["properties"]["set_upstream"]["default"], false);
  EXPECT_EQ(schema_at(testing::kGitPull).input["description"],
            "Input for `git.pull` — update the checked-out branch from its\nconfigured upstream, fast-forward only. A "
            "pull that would need a\nmerge or rebase reports `diverged` and touches nothing, so the\noperation can "
            "never leave the repository mid-merge.");

  const json pull = schema_at(testing::kGitPull).result;
  // Descriptions only where the variant's own table gives them.
  EXPECT_EQ(pull["oneOf"][1]["properties"],
            json::parse(R"({"branch":{"type":"string"},"remote":{"type":"string"},)"
                        R"("root":{"description":"Absolute path of the work-tree root.","type":"string"},)"
                        R"("variant":{"const":"up_to_date","type":"string"}})"));
  EXPECT_EQ(pull["oneOf"][4]["properties"]["exit_code"], json::parse(R"({"format":"int32","type":"integer"})"));
  EXPECT_EQ(pull["oneOf"][4]["properties"]["stderr"]["description"], "git's own error text, whitespace-trimmed.");
  EXPECT_EQ(pull["oneOf"][0]["properties"]["to_oid"]["description"], "The upstream tip the branch now points at.");
  EXPECT_EQ(pull["oneOf"][7]["description"], "HEAD is detached — there is no branch to pull.");
  EXPECT_FALSE(pull["oneOf"][0].contains("title"));

  const json push = schema_at(testing::kGitPush).result;
  // Index 3 is push's no_upstream, whose remote may be null. Index 2 is push_failed, whose remote
  // is empty when the failure comes before the remote is resolved.
  EXPECT_EQ(push["oneOf"][3]["properties"]["remote"], json::parse(R"({"type":["string","null"]})"));
  EXPECT_EQ(push["oneOf"][2]["properties"]["remote"]["description"],
            "The remote git tried to push to; empty when the failure\nprecedes remote resolution.");
  EXPECT_EQ(push["oneOf"][5]["description"], "HEAD is detached — there is no branch to push.");
  EXPECT_EQ(schema_at(testing::kGitFetch).result["oneOf"][0]["properties"]["remote"]["description"],
            "The remote fetched, as resolved.");
}

}  // namespace
}  // namespace zorv::git
