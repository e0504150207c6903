// The git runner against a stand-in git on PATH (to see its arguments,
// environment, caps and cancellation) and against the installed git.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "git/runner.hpp"
#include "git_support.hpp"
#include "process/live_groups.hpp"

namespace zorv::git {
namespace {

using namespace std::chrono_literals;
using testing::GitTest;
using testing::ScopedPath;

// Fixture for runner tests. Each test gets a bin directory under root_; the test at the end of the
// group uses it empty as the sole PATH entry.
class GitRunner : public GitTest {
 protected:
  void SetUp() override {
    // Stops here if the base setup failed, before creating any directories.
    ASSERT_NO_FATAL_FAILURE(GitTest::SetUp());
    dir("bin");
  }

  // Goes through try_run_git, which can return GitUnavailable as a value; run below goes through
  // run_git and defaults to kDefaultStdoutCap. Both put the cancellation token into the context
  // and run git with -C root_.
  Result<TryRun, ops::OperationError> try_run(std::vector<std::string> args, size_t cap,
                                             rt::CancellationToken cancel = {}) {
    auto ctx = testing::git_context(root_, std::move(cancel));
    return block_on(try_run_git(ctx, root_, std::move(args), cap));
  }
  Result<GitOutput, ops::OperationError> run(std::vector<std::string> args, size_t cap = kDefaultStdoutCap,
                                            rt::CancellationToken cancel = {}) {
    auto ctx = testing::git_context(root_, std::move(cancel));
    return block_on(run_git(ctx, root_, std::move(args), cap));
  }
};

// Keeps only the error or the exit status, so expectations about the machinery ignore the output.
std::string shown(const Result<GitOutput, ops::OperationError>& r) {
  if (!r) return std::string(ops::wire_name(r.error().code)) + ": " + r.error().message;
  return "exit " + std::to_string(r->status);
}

TEST_F(GitRunner, GitGetsDashCFirstAndAFixedEnvironment) {
  // The fake git prints each argument on its own line, then the environment variables the runner
  // is expected to set, clear or keep, then the number of bytes it read on stdin. Indirect
  // expansion ${!key} reads the last GIT_CONFIG pair by its computed name.
  fake_git(
      "printf '%s\\n' \"$@\"\n"
      "echo \"prompt=$GIT_TERMINAL_PROMPT locks=$GIT_OPTIONAL_LOCKS token=${ZORV_TOKEN-unset} "
      "keep=${ZORV_GATEWAY_URL-unset} home=$HOME\"\n"
      "echo \"dir=${GIT_DIR-unset} index=${GIT_INDEX_FILE-unset} ext=${GIT_EXTERNAL_DIFF-unset} "
      "literal=${GIT_LITERAL_PATHSPECS-unset} ssh=${GIT_SSH_COMMAND-unset}\"\n"
      "echo \"askpass=${GIT_ASKPASS-unset}: ssh_askpass=${SSH_ASKPASS-unset}: require=${SSH_ASKPASS_REQUIRE-unset}\"\n"
      "echo \"count=$GIT_CONFIG_COUNT 0=$GIT_CONFIG_KEY_0:$GIT_CONFIG_VALUE_0 1=$GIT_CONFIG_KEY_1:$GIT_CONFIG_VALUE_1\"\n"
      "last=$((GIT_CONFIG_COUNT - 1)); key=GIT_CONFIG_KEY_$last; value=GIT_CONFIG_VALUE_$last\n"
      "echo \"last=${!key}:${!value}\"\n"
      "echo \"params=$GIT_CONFIG_PARAMETERS\"\n"
      "echo in=$(cat | wc -c)\n");
  ScopedPath path(fake_path());
  const std::pair<const char*, const char*> preset[] = {
      {"GIT_TERMINAL_PROMPT", "1"}, {"GIT_OPTIONAL_LOCKS", "1"}, {"ZORV_TOKEN", "secret"},
      {"ZORV_GATEWAY_URL", "wss://gw"}, {"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "user.name"},
      {"GIT_CONFIG_VALUE_0", "Someone"}, {"GIT_CONFIG_PARAMETERS", "'http.proxy'='http://p'"},
      {"GIT_DIR", "/elsewhere"}, {"GIT_INDEX_FILE", "/elsewhere/index"}, {"GIT_EXTERNAL_DIFF", "/bin/true"},
      {"GIT_LITERAL_PATHSPECS", "1"}, {"GIT_SSH_COMMAND", "ssh -4"}, {"GIT_ASKPASS", "/usr/bin/ask"},
      {"SSH_ASKPASS", "/usr/bin/ask"}, {"SSH_ASKPASS_REQUIRE", "force"}};
  // Presets go into the process environment only around the single run and are removed before any
  // assertion, so a failure cannot leave them set for later tests.
  for (const auto& [k, v] : preset) ::setenv(k, v, 1);
  auto out = run({"status", "a b", "--"});
  for (const auto& [k, v] : preset) ::unsetenv(k);
  ASSERT_TRUE(out) << shown(out);
  EXPECT_EQ(out->status, 0);
  // Expected: "-C root_" comes first and "a b" stays one argument. Prompt and optional locks are
  // forced to 0, ZORV_TOKEN is dropped but ZORV_GATEWAY_URL kept, and HOME is the fixed git home.
  // GIT_DIR, GIT_INDEX_FILE, GIT_EXTERNAL_DIFF and GIT_LITERAL_PATHSPECS are dropped, while
  // GIT_SSH_COMMAND is kept. The askpass variables become empty with SSH_ASKPASS_REQUIRE=never.
  // The caller's one config entry stays at index 0 and the pinned entries follow, so the count is
  // 1 + 24 = 25.
  const std::string head = "-C\n" + root_ + "\nstatus\na b\n--\n" +
                           "prompt=0 locks=0 token=unset keep=wss://gw home=" + testing::git_home() + "\n" +
                           "dir=unset index=unset ext=unset literal=unset ssh=ssh -4\n" +
                           "askpass=: ssh_askpass=: require=never\n" +
                           "count=25 0=user.name:Someone 1=color.ui:never\n" +
                           "last=log.showSignature:false\n" +
                           "params='http.proxy'='http://p' 'color.ui=never' 'color.diff=never' ";
  // Only the start is compared exactly, because the middle of the pinned parameter list is not
  // spelled out. Its last entry and the empty stdin are checked next.
  EXPECT_EQ(out->out.substr(0, head.size()), head);
  EXPECT_NE(out->out.find(" 'log.showSignature=false'\nin=0\n"), std::string::npos) << out->out;
}

TEST_F(GitRunner, WithoutEarlierConfigEntriesThePinnedOnesStartAtZero) {
  fake_git("echo \"$GIT_CONFIG_COUNT $GIT_CONFIG_KEY_0=$GIT_CONFIG_VALUE_0 ${GIT_CONFIG_PARAMETERS:0:16}\"\n");
  ScopedPath path(fake_path());
  auto out = run({});
  ASSERT_TRUE(out) << shown(out);
  // Without an inherited count, the 24 pinned entries start at index 0 with color.ui. The first 16
  // characters of the parameters are exactly "'color.ui=never'".
  EXPECT_EQ(out->out, "24 color.ui=never 'color.ui=never'\n");
}

TEST_F(GitRunner, StdoutCapsKeepAPrefixAndReadToTheEnd) {
  // Output is written by `head -c` from /dev/zero turned into 'x's; after the
  // output the script proves it was not blocked by writing a marker file.
  fake_git("head -c \"$4\" /dev/zero | tr '\\0' x\necho done > \"$2/finished\"\n");
  ScopedPath path(fake_path());
  struct Case {
    size_t written, cap, kept;
    bool capped;
  };
  // Each case lists bytes written, cap, bytes kept and whether output was flagged capped. A zero
  // cap keeps nothing but still flags any output. Output exactly at the cap is not flagged, and
  // one byte over is. 3,000,000 bytes under a 1,048,577 cap keep exactly the cap.
  const Case cases[] = {
      {0, 0, 0, false},         {5, 0, 0, true},         {100, 100, 100, false},
      {101, 100, 100, true},    {40000, 32768, 32768, true}, {32768, 32768, 32768, false},
      {32769, 32768, 32768, true}, {3000000, 1048577, 1048577, true},
  };
  for (const auto& c : cases) {
    // The marker is removed first, so each case's "done" proves that this run reached its end. It
    // could not, had the runner stopped reading at the cap and left the script blocked on a full
    // pipe.
    std::remove((root_ + "/finished").c_str());
    auto out = run({"x", std::to_string(c.written)}, c.cap);
    ASSERT_TRUE(out) << shown(out);
    EXPECT_EQ(out->out.size(), c.kept) << c.written << " bytes, cap " << c.cap;
    EXPECT_EQ(out->out_capped, c.capped) << c.written << " bytes, cap " << c.cap;
    EXPECT_EQ(out->out, std::string(c.kept, 'x'));
    EXPECT_EQ(slurp("finished"), "done\n");
  }
}

TEST_F(GitRunner, StderrKeepsItsFirst8KiBAsTextAndStdoutStaysRaw) {
  // Megabytes on stderr while stdout carries bytes that are not UTF-8.
  fake_git("printf '\\377\\376ok'\nprintf 'bad \\377 byte\\n' >&2\nhead -c 20000000 /dev/zero | tr '\\0' e >&2\nexit 3\n");
  ScopedPath path(fake_path());
  auto out = run({});
  ASSERT_TRUE(out) << shown(out);
  // A nonzero exit comes back as a status in the result, with stdout byte for byte and not capped.
  EXPECT_EQ(out->status, 3);
  EXPECT_EQ(out->out, "\xff\xfeok");
  EXPECT_FALSE(out->out_capped);
  // The invalid byte is replaced by the three-byte replacement character.
  const std::string head = "bad \xEF\xBF\xBD byte\n";
  EXPECT_EQ(out->err.substr(0, head.size()), head);
  // 8192 bytes kept, one of which (the bad byte) became three.
  EXPECT_EQ(out->err.size(), 8192u + 2);
}

// A script killed by a signal is an io_error. An argument with a NUL fails before anything is
// spawned. Exit 128 is only a status, not an error.
TEST_F(GitRunner, FailuresOfTheMachinery) {
  struct Case {
    std::string script;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"kill -TERM $$\n", {}, "io_error: git was terminated by a signal"},
      {"exit 0\n", {std::string("a\0b", 3)}, "spawn_failed: failed to spawn git: nul byte found in provided data"},
      {"exit 128\n", {}, "exit 128"},
  };
  for (const auto& c : cases) {
    fake_git(c.script);
    ScopedPath path(fake_path());
    EXPECT_EQ(shown(run(c.args)), c.want) << c.script;
  }
}

TEST_F(GitRunner, NoGitOnPathIsGitUnavailable) {
  // With only the empty bin directory on PATH, try_run returns GitUnavailable as a value, while
  // run turns the same case into a spawn_failed error.
  ScopedPath path(root_ + "/bin");  // empty directory
  auto tried = try_run({"status"}, 100);
  ASSERT_TRUE(tried);
  EXPECT_TRUE(std::holds_alternative<GitUnavailable>(*tried));
  EXPECT_EQ(shown(run({"status"})), "spawn_failed: no usable git binary");
}

TEST_F(GitRunner, AFailingGitIsAResultNotAnError) {
  // The installed git, in a directory that does not exist.
  auto ctx = testing::git_context(root_);
  auto out = block_on(run_git(ctx, root_ + "/missing", {"status"}));
  ASSERT_TRUE(out) << shown(out);
  EXPECT_NE(out->status, 0);
  EXPECT_NE(out->err.find("missing"), std::string::npos) << out->err;
}

TEST_F(GitRunner, CancellationAsksGitsWholeGroupToEnd) {
  // While git holds its pipes open, and after it has closed them; git and a
  // child of its (ready once "child" holds its pid) note the signal they get.
  const std::string child =
      "(trap 'echo child TERM >> \"$2/signals\"; exit 1' TERM; echo $BASHPID > \"$2/child\"; sleep 60 & wait) &\n";
  // The first script keeps its pipes open while it waits. The second closes stdout and stderr
  // first, so the runner sees end of output while git and its child are still alive.
  const std::string scripts[] = {
      "trap 'echo TERM >> \"$2/signals\"; exit 1' TERM\n" + child + "echo $$ > \"$2/pid\"\nwait\n",
      "trap 'echo TERM >> \"$2/signals\"; exit 1' TERM\nexec >&- 2>&-\n" + child + "echo $$ > \"$2/pid\"\nwait\n",
  };
  for (const auto& script : scripts) {
    fake_git(script);
    for (const char* f : {"pid", "child", "signals"}) std::remove(at(f).c_str());
    ScopedPath path(fake_path());
    rt::CancellationToken token;
    std::thread canceller([&] {
      // Waits up to 2000 × 5 ms, that is 10 s, for both pids before cancelling, so the signal
      // reaches processes that already exist.
      for (int i = 0; i < 2000 && (slurp("pid").empty() || slurp("child").empty()); ++i) {
        std::this_thread::sleep_for(5ms);
      }
      token.cancel();
    });
    auto out = run({"x"}, 100, token);
    canceller.join();
    // Both processes must be gone, and each must have noted TERM. Sorting makes the order in which
    // they wrote their notes irrelevant.
    EXPECT_EQ(shown(out), "cancelled: git operation was cancelled while git was running");
    for (const char* f : {"pid", "child"}) {
      const pid_t pid = std::stoi(slurp(f));
      for (int i = 0; i < 2000 && !testing::process_gone(pid); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(testing::process_gone(pid)) << f;
    }
    // SIGTERM, which each could answer; SIGKILL would have left no note.
    std::vector<std::string> signals;
    std::istringstream notes(slurp("signals"));
    for (std::string line; std::getline(notes, line);) signals.push_back(line);
    std::sort(signals.begin(), signals.end());
    EXPECT_EQ(signals, (std::vector<std::string>{"TERM", "child TERM"})) << script;
  }
}

TEST_F(GitRunner, AGitThatIgnoresTheSignalIsKilledAfterTheGrace) {
  // SIGTERM is ignored, and exec keeps the same pid while the ignored disposition carries over to
  // sleep, so only SIGKILL can end it.
  fake_git("trap '' TERM\necho $$ > \"$2/pid\"\nexec sleep 60\n");
  ScopedPath path(fake_path());
  rt::CancellationToken token;
  std::chrono::steady_clock::time_point fired;
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && slurp("pid").empty(); ++i) std::this_thread::sleep_for(5ms);
    fired = std::chrono::steady_clock::now();
    token.cancel();
  });
  auto out = run({"x"}, 100, token);
  const auto answered = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(shown(out), "cancelled: git operation was cancelled while git was running");
  const pid_t pid = std::stoi(slurp("pid"));
  // Nothing but the grace's end can kill it, so before that it must run.
  const bool alive = !testing::process_gone(pid);
  // Aliveness is checked only when the grace has not yet passed at a time later than the sample,
  // because after the grace either state is allowed.
  if (std::chrono::steady_clock::now() - fired < kCancelGrace) { EXPECT_TRUE(alive); }
  // The answer must arrive no later than 10 s past the grace. The process may then take up to 6000
  // × 5 ms, that is 30 s, to disappear, and never before the grace has elapsed since the cancel.
  EXPECT_LT(answered - fired, kCancelGrace + 10s);
  for (int i = 0; i < 6000 && !testing::process_gone(pid); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_GE(std::chrono::steady_clock::now() - fired, kCancelGrace);
}

TEST_F(GitRunner, GitsGroupIsALiveGroupUntilGitIsReapedAfterTheGrace) {
  // git and a child of its, both deaf to SIGTERM: only SIGKILL to the
  // group ends them, at the grace's end or when the program or the host
  // that ran them goes (through the registry).
  fake_git(
      "trap '' TERM\n(trap '' TERM; echo $BASHPID > \"$2/child\"; exec sleep 60) >/dev/null 2>&1 &\n"
      "echo $$ > \"$2/pid\"\nexec sleep 60\n");
  ScopedPath path(fake_path());
  const size_t before = process::live_groups();
  rt::CancellationToken token;
  size_t while_running = 0;
  std::thread canceller([&] {
    for (int i = 0; i < 2000 && (slurp("pid").empty() || slurp("child").empty()); ++i) {
      std::this_thread::sleep_for(5ms);
    }
    // The group is registered once the start has returned, which may be
    // after git has begun: waited for, the count it reaches is the check.
    for (int i = 0; i < 2000 && process::live_groups() == before; ++i) std::this_thread::sleep_for(5ms);
    while_running = process::live_groups();
    token.cancel();
  });
  auto out = run({"x"}, 100, token);
  canceller.join();
  EXPECT_EQ(shown(out), "cancelled: git operation was cancelled while git was running");
  // While git runs, exactly one group more than before is registered. After the cancelled answer
  // it stays registered, because git is not reaped until the grace ends.
  EXPECT_EQ(while_running, before + 1);
  // Answered, but git is not reaped before the grace ends.
  EXPECT_EQ(process::live_groups(), before + 1);
  // Signalling every live group with SIGKILL must reach at least this one. Both processes must
  // then disappear, and the count must return to its starting value once git is reaped.
  EXPECT_GE(process::signal_live_groups(SIGKILL), 1u);
  for (const char* f : {"pid", "child"}) EXPECT_TRUE(testing::gone_within(std::stoi(slurp(f)))) << f;
  for (int i = 0; i < 2000 && process::live_groups() != before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(process::live_groups(), before);
}

TEST(GitPaths, FirstGitOnPath) {
  std::string templ = (std::filesystem::temp_directory_path() / "zorv-gitpath-XXXXXX").string();
  ASSERT_NE(::mkdtemp(templ.data()), nullptr);
  const std::string t = templ;
  // The PATH entries hold, in turn: a directory named git, a dangling link, a regular file written
  // by ofstream with no execute bit set, and a link to that file.
  std::filesystem::create_directories(t + "/dir/git");  // a directory named git
  std::filesystem::create_directories(t + "/dangling");
  ::symlink((t + "/nowhere").c_str(), (t + "/dangling/git").c_str());
  std::filesystem::create_directories(t + "/plain");
  std::ofstream(t + "/plain/git") << "not executable";
  std::filesystem::create_directories(t + "/linked");
  ::symlink((t + "/plain/git").c_str(), (t + "/linked/git").c_str());

  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> want;
  };
  // No PATH gives no git. Directories and dangling links are skipped, and the regular file is
  // accepted. A link is returned under its own path, not its target's. An empty component between
  // "::" does not stand for the current directory.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {t + "/dir:" + t + "/dangling", std::nullopt},
      {t + "/dir:" + t + "/dangling:" + t + "/plain", t + "/plain/git"},
      {t + "/linked:" + t + "/plain", t + "/linked/git"},
      {t + "/missing::" + t + "/plain", t + "/plain/git"},  // no ./git here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_git_on(c.path ? c.path->c_str() : nullptr), c.want) << c.path.value_or("unset");
  }
  std::filesystem::remove_all(t);
}

TEST(GitPaths, SamePathComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Repeated slashes and a trailing slash do not matter. A relative path never equals an absolute
  // one, and a name that is a prefix of another does not match.
  const Case cases[] = {
      {"/usr/bin/git", "/usr/bin/git", true},  {"/usr//bin/git", "/usr/bin/git", true},
      {"/usr/bin//git", "/usr/bin/git", true}, {"/usr/local/bin/git", "/usr/bin/git", false},
      {"usr/bin/git", "/usr/bin/git", false},  {"/usr/bin/git/", "/usr/bin/git", true},
      {"/usr/bin/gi", "/usr/bin/git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_path_components(c.a, c.b), c.same) << c.a;
}

class ShimProbe : public GitRunner {
 protected:
  // The flag is shared across calls: the function may set it, and once it is true, later calls can
  // skip the probe.
  bool usable(const UsabilityProbe& probe, std::atomic<bool>& confirmed) {
    return block_on(shim_git_usable(probe, confirmed));
  }
};

TEST_F(ShimProbe, OnlyTheSystemGitIsProbedAndOnlyYesIsRemembered) {
  // Each run of a probe appends "run\n", that is 4 bytes, to "probed". probe-yes appends only when
  // its first argument is -p, so a counted run also proves how it was called.
  put("probe-yes", "#!/bin/sh\n[ \"$1\" = -p ] && echo run >> \"$(dirname \"$0\")/probed\"\nexit 0\n", 0755);
  put("probe-no", "#!/bin/sh\necho run >> \"$(dirname \"$0\")/probed\"\nexit 1\n", 0755);
  const std::string system_git = root_ + "/usr/bin/git";
  auto probe = [&](std::optional<std::string> first, const std::string& prober) {
    UsabilityProbe p;
    p.first_git = std::move(first);
    p.system_git = system_git;
    p.probe = at(prober);
    return p;
  };
  struct Case {
    std::optional<std::string> first_git;
    std::string prober;
    bool usable;
    bool confirmed;
    int probes;  // runs of the probe
  };
  // With no git found, or a git outside the system path, the answer is yes without running the
  // probe, and that yes is remembered. The system path spelled with a double slash is still
  // probed. A missing probe program answers no and runs nothing.
  const Case cases[] = {
      {std::nullopt, "probe-no", true, true, 0},
      {root_ + "/opt/git", "probe-no", true, true, 0},
      {root_ + "/usr//bin/git", "probe-no", false, false, 1},
      {root_ + "/usr/bin/git", "probe-yes", true, true, 1},
      {root_ + "/usr/bin/git", "missing-probe", false, false, 0},
  };
  for (const auto& c : cases) {
    std::remove(at("probed").c_str());
    std::atomic<bool> confirmed{false};
    EXPECT_EQ(usable(probe(c.first_git, c.prober), confirmed), c.usable) << c.first_git.value_or("none");
    EXPECT_EQ(confirmed.load(), c.confirmed);
    EXPECT_EQ(slurp("probed").size(), c.probes * 4u);
  }
  // A "no" is asked again each time; a remembered "yes" is not.
  std::remove(at("probed").c_str());
  std::atomic<bool> confirmed{false};
  EXPECT_FALSE(usable(probe(system_git, "probe-no"), confirmed));
  EXPECT_FALSE(usable(probe(system_git, "probe-no"), confirmed));
  EXPECT_EQ(slurp("probed"), "run\nrun\n");
  // Setting the flag by hand stands for an earlier yes. The failing probe is then not run again,
  // and the answer is yes.
  confirmed = true;
  EXPECT_TRUE(usable(probe(system_git, "probe-no"), confirmed));
  EXPECT_EQ(slurp("probed"), "run\nrun\n");
}

}  // namespace
}  // namespace zorv::git
