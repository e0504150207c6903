// How children for the agent's work are built: the control-group wrapper,
// the environment filter and the process-group signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "process/user_command.hpp"
#include "runtime/runtime.hpp"

namespace zorv::process {
namespace {

using namespace std::chrono_literals;

// Runs `cmd` with its output piped and returns stdout, after waiting.
std::string stdout_of(Command cmd, pid_t* pid = nullptr) {
  // Stdin and stderr go to /dev/null, so the pipe carries only stdout and the child cannot wait on
  // input.
  cmd.set_stdin(Stdio::Null).set_stdout(Stdio::Piped).set_stderr(Stdio::Null);
  auto child = cmd.spawn();
  EXPECT_TRUE(child) << child.error().text();
  if (!child) return {};
  if (pid) *pid = child->pid();
  OwnedFd out = child->take_stdout();
  std::string text;
  for (;;) {
    char buf[4096];
    // Reads until end of file (n == 0), which comes once every holder of the pipe's write end has
    // closed it. EAGAIN means the descriptor is non-blocking and empty for now, so it sleeps 1 ms
    // and tries again. EINTR retries at once, and any other error ends the read with what was
    // gathered.
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN) {
      std::this_thread::sleep_for(1ms);
    } else if (errno != EINTR) {
      break;
    }
  }
  // The child is reaped only after its output has been drained, on a one-thread runtime made for
  // this wait alone.
  rt::Runtime runtime{1};
  auto status = runtime.block_on(child->wait());
  EXPECT_TRUE(status);
  return text;
}

TEST(CgroupWrapper, ScriptForEachKindOfValue) {
  // Every expected script ends with this text. Once the shell's own pid has been written into the
  // group's cgroup.procs, it resets the OOM score, silencing errors, and execs the command with
  // "$@", so the pid that joined is the command's.
  const std::string tail = "/cgroup.procs' 2>/dev/null; echo 0 > /proc/self/oom_score_adj 2>/dev/null; exec \"$@\"";
  struct Case {
    const char* value;
    std::optional<std::string> script;
  };
  // A null value gives no wrapper. Any other value is pasted as is between single quotes, so
  // spaces and $ stay literal. A value holding a quote, or the raw byte of the last case, gives
  // nullopt instead.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"/sys/fs/cgroup/workload", "echo \"$$\" > '/sys/fs/cgroup/workload" + tail},
      // Used as given: an empty value names the root, a trailing slash doubles.
      {"", "echo \"$$\" > '" + tail},
      {"/g/", "echo \"$$\" > '/g/" + tail},
      {"/g h/$x", "echo \"$$\" > '/g h/$x" + tail},
      // Unusable values turn the wrapper off rather than break the script.
      {"/it's", std::nullopt},
      {"/g\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cgroup_wrapper(c.value), c.script) << (c.value ? c.value : "(unset)");
  }
}

TEST(CgroupWrapper, ProgramFollowsTheWrapperArguments) {
  // With no script, the program runs directly and has no arguments yet. With one, it becomes bash
  // -c SCRIPT bash PROGRAM…, where the second "bash" is $0, so "$@" expands to the program and
  // every argument added later.
  Command direct = wrapped_command(std::nullopt, "git");
  EXPECT_EQ(direct.program(), "git");
  EXPECT_TRUE(direct.args().empty());

  Command wrapped = wrapped_command(std::string("P"), "git");
  wrapped.arg("status");
  EXPECT_EQ(wrapped.program(), "bash");
  EXPECT_EQ(wrapped.args(), (std::vector<std::string>{"-c", "P", "bash", "git", "status"}));
}

TEST(CgroupWrapper, JoinsTheGroupAndResetsTheOomScoreKeepingThePid) {
  // A temporary directory named after this test's pid, holding an empty cgroup.procs, is given as
  // the group path. The wrapper's echo with > leaves the file holding exactly one line.
  auto dir = std::filesystem::temp_directory_path() / ("zorv-cgroup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cgroup.procs").close();

  Command wrapped = wrapped_command(cgroup_wrapper(dir.c_str()), "bash");
  wrapped.arg("-c").arg("echo $$; cat /proc/self/oom_score_adj");
  // Started with a raised score, as a toolbox may be: the wrapper's reset
  // must be what brings the command to 0.
  Command raised("bash");
  // The outer bash raises its own score to 300, then execs the wrapped command line with "bash" as
  // $0. The score is inherited through each exec by the wrapper and then by the command.
  raised.arg("-c").arg("echo 300 > /proc/self/oom_score_adj && exec \"$@\"").arg("bash").arg(wrapped.program());
  for (const auto& a : wrapped.args()) raised.arg(a);

  pid_t pid = -1;
  // The pid returned by spawn is the outer bash's. Because every step execs rather than forks, the
  // same pid is the one written to cgroup.procs and the one printed as $$.
  std::string out = stdout_of(raised, &pid);
  std::ifstream procs(dir / "cgroup.procs");
  std::string listed((std::istreambuf_iterator<char>(procs)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);

  // One process all along: the pid the caller sees is the command's $$.
  EXPECT_EQ(listed, std::to_string(pid) + "\n");
  // Lowering the score needs CAP_SYS_RESOURCE, which CI (root) has.
  const std::string score = ::geteuid() == 0 ? "0" : "300";
  // The expected output is the pid, then the score, each on its own line. A non-root run keeps 300
  // because the wrapper's write fails quietly.
  EXPECT_EQ(out, std::to_string(pid) + "\n" + score + "\n");
}

TEST(CgroupWrapper, MissingGroupStillRunsTheProgram) {
  // The echo into a missing directory fails with its error discarded, and the script does not stop
  // on that failure, so exec still runs echo.
  Command wrapped = wrapped_command(cgroup_wrapper("/nonexistent/zorv"), "echo");
  wrapped.arg("ran");
  EXPECT_EQ(stdout_of(wrapped), "ran\n");
}

TEST(EnvFilter, KeepsAndDropsByName) {
  struct Case {
    const char* name;
    bool kept;
  };
  // Read by the table: names beginning ZORV_ or FLY_ are dropped, except the three listed ones.
  // PRIMARY_REGION is dropped only as an exact name, and matching is case-sensitive. A listed name
  // with a suffix added, such as ZORV_GATEWAY_URL_X, is dropped again.
  const Case cases[] = {
      {"ZORV_GATEWAY_URL", true},   {"ZORV_OIDC_AUDIENCE", true}, {"ZORV_WORKER_IDENTITY", true},
      {"ZORV_TOKEN", false},        {"ZORV_TOOLBOX_LOG", false},  {"ZORV_", false},
      {"ZORV_WORKLOAD_CGROUP", false},
      {"FLY_", false},              {"FLY_REGION", false},        {"PRIMARY_REGION", false},
      {"PRIMARY_REGIONS", true},    {"ZORVX", true},              {"ZORV", true},
      {"FLY", true},                {"fly_region", true},         {"zorv_token", true},
      {"PATH", true},               {"", true},                   {"ZORV_GATEWAY_URL_X", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keeps_env_var(c.name), c.kept) << c.name;
}

TEST(EnvFilter, ChildGetsExactlyTheFilteredEnvironment) {
  const std::string path = std::getenv("PATH");
  const Environment env({"ZORV_TOKEN=secret", "FLY_APP_NAME=app", "PRIMARY_REGION=ams", "ZORV_GATEWAY_URL=wss://g",
                         "PRIMARY_REGIONX=kept", "ZORV_FILTER_RAW=x", "FILTER_RAW_BYTES=\xff\xfe", "PATH=" + path});
  Command cmd("env");
  // env_clear after inherit_from starts the child's environment empty, so every line env prints
  // came through inherit_filtered_env.
  cmd.inherit_from(env).env_clear();
  inherit_filtered_env(cmd, env);
  std::string out = stdout_of(cmd);

  std::istringstream lines(out);
  std::set<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.insert(line);
  // Kept entries are checked as exact lines, raw-byte value included. Dropped names are checked as
  // prefixes of every line, so they can appear with no value at all.
  for (const char* kept : {"ZORV_GATEWAY_URL=wss://g", "PRIMARY_REGIONX=kept", "FILTER_RAW_BYTES=\xff\xfe"}) {
    EXPECT_TRUE(seen.count(kept)) << kept;
  }
  EXPECT_TRUE(seen.count("PATH=" + path));
  for (const auto& line : seen) {
    for (const char* dropped : {"ZORV_TOKEN=", "FLY_APP_NAME=", "PRIMARY_REGION=", "ZORV_FILTER_RAW="}) {
      EXPECT_FALSE(line.starts_with(dropped)) << line;
    }
  }
}

TEST(SignalProcessGroup, ReachesEveryMemberOfTheGroup) {
  Command cmd("bash");
  // bash backgrounds a sleep, prints its pid with $!, then waits. The signal below names the group
  // by the child's pid, which puts the sleep within reach only if the child leads a group holding
  // both.
  cmd.arg("-c").arg("sleep 30 & echo $!; wait").set_stdout(Stdio::Piped).set_stdin(Stdio::Null);
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  OwnedFd out = child->take_stdout();
  std::string line;
  auto until = std::chrono::steady_clock::now() + 5s;
  // Reads until a newline arrives or 5 s pass. Any read that returns nothing, EAGAIN included,
  // costs a 5 ms sleep.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    char buf[64];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
    else std::this_thread::sleep_for(5ms);
  }
  const pid_t grandchild = std::stoi(line);

  // SIGKILL goes to the whole group named by the child's pid, which ends bash and its background
  // sleep alike.
  signal_process_group(static_cast<uint32_t>(child->pid()), SIGKILL);
  rt::Runtime runtime{1};
  auto status = runtime.block_on(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  // The background sleep, not our child, was in the group too. Orphaned,
  // it is reaped by whoever adopts it, maybe slowly: dead is enough.
  auto dead = [grandchild] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    // A missing /proc entry, or a state field of "Z", counts as dead. The name field "(sleep)"
    // holds no space, so it reads as one word.
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  bool ended = false;
  for (auto t = std::chrono::steady_clock::now() + 3s; !ended && std::chrono::steady_clock::now() < t;) {
    ended = dead();
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(ended);
}

// The child's exit code is the number of SIGUSR2 deliveries seen after 50 ms, so ExitedWithCode(0)
// holds only if neither nullopt nor 0 sent anything.
TEST(SignalProcessGroup, AbsentOrZeroPidSendsNothing) {
  // kill(0, sig) or kill(-0, sig) would hit the caller's own group, so the
  // check runs in a child with a group of its own and counts what arrives.
  EXPECT_EXIT(
      {
        ::setpgid(0, 0);
        static volatile sig_atomic_t hits = 0;
        ::signal(SIGUSR2, [](int) { hits = hits + 1; });
        signal_process_group(std::nullopt, SIGUSR2);
        signal_process_group(0u, SIGUSR2);
        std::this_thread::sleep_for(50ms);
        std::_Exit(hits);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalProcessGroup, FailureIsLoggedAtDebugOnly) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Replaces the global log sink with one that records "target message" under the mutex. Its
  // filter passes a level when it compares <= max. Each call replaces the previous sink.
  auto capture = [&](log::Level max) {
    log::install(
        [&](const log::Record& r) {
          std::lock_guard lk(mu);
          lines.push_back(std::string(r.target) + " " + std::string(r.message));
        },
        [max](log::Level l, std::string_view) { return l <= max; });
  };
  // A reaped child's pid names no group any more.
  Command cmd("true");
  auto child = cmd.spawn();
  ASSERT_TRUE(child);
  rt::Runtime runtime{1};
  ASSERT_TRUE(runtime.block_on(child->wait()));
  const auto pid = static_cast<uint32_t>(child->pid());

  // The SIGTERM failure, made while Debug is filtered out, must leave no line. The SIGKILL
  // failure, with Debug allowed, must leave exactly one.
  capture(log::Level::Info);
  signal_process_group(pid, SIGTERM);
  capture(log::Level::Debug);
  signal_process_group(pid, SIGKILL);
  // The sink is removed while mu and lines, which its lambdas refer to, are still alive.
  log::install(nullptr, nullptr);

  // The expected text is strerror's wording followed by "(os error 3)", and the call is named as
  // kill(-pid, Signal::KILL).
  const std::string no_such = std::string(::strerror(ESRCH)) + " (os error 3)";
  EXPECT_EQ(lines, (std::vector<std::string>{"zorv_toolbox_ops::operations::proc kill(-" + std::to_string(pid) +
                                             ", Signal::KILL) failed: " + no_such}));
}

}  // namespace
}  // namespace zorv::process
