// The child-process layer: what a child starts with, how it is waited for,
// and that nothing of the host leaks into it or is taken from the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "process/command.hpp"
#include "process/wakeup.hpp"
#include "runtime/runtime.hpp"

namespace zorv::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Ran {
  std::string out;
  std::string err;
  Result<ExitStatus, int> status = Err(-1);
};

// Reads both pipes to their end, then waits.
asio::awaitable<Ran> collect(Child& child) {
  Ran ran;
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out(ex, child.take_stdout().release());
  asio::posix::stream_descriptor err(ex, child.take_stderr().release());
  struct Stream {
    asio::posix::stream_descriptor* d;
    std::string* into;
    bool open = true;
  };
  Stream streams[2] = {{&out, &ran.out}, {&err, &ran.err}};
  while (streams[0].open || streams[1].open) {
    bool blocked = true;
    for (auto& s : streams) {
      if (!s.open) continue;
      char buf[4096];
      ssize_t n = ::read(s.d->native_handle(), buf, sizeof buf);
      if (n > 0) {
        s.into->append(buf, static_cast<size_t>(n));
        blocked = false;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        s.open = false;
        blocked = false;
      }
    }
    if (!blocked) continue;
    std::vector<Wakeup> ready;
    for (auto& s : streams) {
      if (s.open) ready.push_back([d = s.d] { return readable(*d); });
    }
    auto woken = first_of(std::move(ready));
    co_await std::move(woken);
  }
  auto waited = child.wait();
  ran.status = co_await std::move(waited);
  co_return ran;
}

Command piped(std::string program) {
  Command c(std::move(program));
  c.set_stdin(Stdio::Null).set_stdout(Stdio::Piped).set_stderr(Stdio::Piped);
  return c;
}

Command shell(const std::string& script) {
  Command c = piped("bash");
  c.arg("-c").arg(script);
  return c;
}

// Races between waits run on a strand, as the operations run them.
template <class T>
T on_strand(rt::Runtime& runtime, asio::awaitable<T> a) {
  return runtime.block_on(asio::co_spawn(asio::make_strand(runtime.executor()), std::move(a), asio::use_awaitable));
}

class ChildProcess : public ::testing::Test {
 protected:
  rt::Runtime runtime{2};

  Ran run(const Command& cmd) {
    auto child = cmd.spawn();
    EXPECT_TRUE(child) << child.error().text();
    if (!child) return {};
    return on_strand(runtime, collect(*child));
  }
};

// True once /proc no longer lists the pid (a zombie would stay listed).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ChildProcess, StartsWithDefaultSignalsEmptyMaskAndOnlyTheStandardDescriptors) {
  // The host state a child must not inherit: SIGPIPE ignored (as the
  // program and node do), a blocked signal, and a descriptor without
  // close-on-exec naming a file we can recognise.
  auto marker = std::filesystem::temp_directory_path() / ("zorv-leak-" + std::to_string(::getpid()));
  std::ofstream(marker).put('x');
  int leaked = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  Ran ran = run(shell(
      "grep -E '^Sig(Blk|Ign):' /proc/self/status; yes | head -1; ls -l /proc/self/fd | grep -c zorv-leak || true"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(leaked);
  std::filesystem::remove(marker);

  ASSERT_TRUE(ran.status);
  // The C library keeps its two internal signals (32, 33) ignored across
  // a spawn; the standard ones, SIGPIPE among them, must all be default.
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(ran.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx\n", &blocked, &ignored), 2) << ran.out;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & 0x7fffffffull, 0u);
  EXPECT_TRUE(ran.out.ends_with("\ny\n0\n")) << ran.out;
  // A child that inherited the ignored SIGPIPE makes `yes` complain.
  EXPECT_EQ(ran.err, "");
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;  // no filter written for it
#endif

// close_range fails with `err` from now on, for this process and all it
// starts: as on Linux before 5.9 (ENOSYS), or under a container's seccomp
// profile older than the call (EPERM).
bool refuse_close_range(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// What else the child finds missing besides close_range.
enum class AlsoMissing { Nothing, RoomInTheTable, Proc };

// Run in a process of its own (the filter and the mounts cannot be taken
// back): leaves a descriptor open without close-on-exec, refuses
// close_range, starts a shell that lists its own descriptors, and says what
// it listed.
[[noreturn]] void list_descriptors_without_close_range(int err, AlsoMissing also) {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    std::_Exit(2);
  };
  constexpr int kLimit = 64;
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0 || ::dup2(null, kLimit - 4) < 0) fail("open");
  std::string listing = "/proc/$$/fd";
  if (also == AlsoMissing::RoomInTheTable) {
    // Every number below the limit taken but the four the two pipes need.
    const rlimit limit{kLimit, kLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
    int last[4] = {-1, -1, -1, -1};
    for (int fd; (fd = ::dup(null)) >= 0;) {
      std::rotate(last, last + 1, last + 4);
      last[3] = fd;
    }
    for (int fd : last) ::close(fd);
  } else if (also == AlsoMissing::Proc) {
    // An empty /proc for this process and its children, and the real one
    // elsewhere, where only the shell looks.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/proc", "tmpfs", 0, "size=64k") != 0 || ::mkdir("/proc/real", 0755) != 0 ||
        ::mount("proc", "/proc/real", "proc", 0, nullptr) != 0) {
      fail("mount");
    }
    listing = "/proc/real/$$/fd";
  }
  if (!refuse_close_range(err)) fail("seccomp");
  Command cmd = shell("ls " + listing + "; :");
  // The null device would take a descriptor of its own.
  cmd.set_stdin(Stdio::Inherit);
  auto child = cmd.spawn();
  if (!child) {
    std::fprintf(stderr, "spawn: %s\n", child.error().text().c_str());
    std::_Exit(2);
  }
  OwnedFd out = child->take_stdout();
  std::string listed;
  for (;;) {
    pollfd p{out.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
    char buf[256];
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n > 0) {
      listed.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
  std::optional<Result<ExitStatus, int>> status;
  while (!(status = child->try_wait())) std::this_thread::sleep_for(10ms);
  std::replace(listed.begin(), listed.end(), '\n', ' ');
  std::fprintf(stderr, "listed: [%s]\n", listed.c_str());
  std::_Exit(*status && (*status)->code == 0 ? 0 : 1);
}

// Where close_range is missing or refused, the child closes what it holds
// another way: by the list in /proc (for which it makes room in a full
// table), or where there is no /proc, one number at a time up to the limit.
TEST(ChildWithoutCloseRange, HoldsOnlyTheStandardDescriptors) {
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp filter written for this architecture";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int err;
    AlsoMissing also;
  };
  const Case cases[] = {
      {"close_range missing", ENOSYS, AlsoMissing::Nothing},
      {"close_range refused", EPERM, AlsoMissing::Nothing},
      {"close_range missing, the table full", ENOSYS, AlsoMissing::RoomInTheTable},
      {"close_range missing, no /proc", ENOSYS, AlsoMissing::Proc},
  };
  // Hiding /proc takes a mount namespace of its own.
  const bool mounts = ::geteuid() == 0 && std::system("unshare --mount true 2>/dev/null") == 0;
  for (const Case& c : cases) {
    if (c.also == AlsoMissing::Proc && !mounts) {
      std::printf("skipped \"%s\": no mount namespace to be had here\n", c.name);
      continue;
    }
    EXPECT_EXIT(list_descriptors_without_close_range(c.err, c.also), ::testing::ExitedWithCode(0),
                "listed: \\[0 1 2 \\]")
        << c.name;
  }
}

TEST_F(ChildProcess, LeadsItsOwnSessionAndGroupWithItsWorkdirAndExactlyTheEnvironmentGiven) {
  auto dir = std::filesystem::temp_directory_path();
  // Fields 1, 5 and 6 of the stat line: pid, process group, session.
  Command cmd = shell(
      "read -ra f < /proc/$$/stat; [ \"${f[0]}\" = \"${f[4]}\" ] && [ \"${f[0]}\" = \"${f[5]}\" ] && echo leader; "
      "pwd; env | sort");
  cmd.current_dir(dir.string()).env_clear().env("B", "2").env("A", "1").env("B", "\xff");
  Ran ran = run(cmd);
  ASSERT_TRUE(ran.status);
  // bash adds PWD, SHLVL and _ of its own.
  EXPECT_EQ(ran.out, "leader\n" + dir.string() + "\nA=1\nB=\xff\nPWD=" + dir.string() + "\nSHLVL=1\n_=/usr/bin/env\n");
}

TEST_F(ChildProcess, InheritsTheEnvironmentPlusOverrides) {
  ::setenv("ZORV_CMD_TEST_KEEP", "kept", 1);
  Command cmd = shell("echo \"$ZORV_CMD_TEST_KEEP $ZORV_CMD_TEST_SET\"");
  cmd.env("ZORV_CMD_TEST_SET", "set");
  Ran ran = run(cmd);
  ::unsetenv("ZORV_CMD_TEST_KEEP");
  EXPECT_EQ(ran.out, "kept set\n");
}

// An environment copied earlier stands in for the process's own: the child
// inherits it, and the program is found on its PATH as execvp finds it,
// whatever the process's PATH says now.
TEST_F(ChildProcess, InheritsFromAGivenEnvironmentAndIsFoundOnItsPath) {
  const auto dir = std::filesystem::temp_directory_path() / ("zorv-path-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "cwd");
  auto script = [](const std::filesystem::path& p, const std::string& text, std::filesystem::perms mode) {
    std::ofstream(p) << text;
    std::filesystem::permissions(p, mode);
  };
  const auto exec = std::filesystem::perms::owner_all;
  const auto no_exec = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  script(dir / "a/zorv-tool", "#!/bin/sh\necho a \"$ZORV_FROM\"\n", no_exec);  // passed over
  script(dir / "b/zorv-tool", "#!/bin/sh\necho b \"$ZORV_FROM\"\n", exec);
  script(dir / "a/zorv-only-here", "", no_exec);
  script(dir / "cwd/zorv-tool", "#!/bin/sh\necho cwd\n", exec);
  const std::string a = (dir / "a").string(), b = (dir / "b").string();

  struct Case {
    std::string path;
    std::string program;
    std::string out;  // or the spawn's error text
  };
  const Case cases[] = {
      {a + ":" + b, "zorv-tool", "b copied\n"},
      {b + ":" + a, "zorv-tool", "b copied\n"},
      {a + "::" + b, "zorv-tool", "cwd\n"},  // an empty entry: the child's working directory
      {a, "zorv-tool", "Permission denied (os error 13)"},
      {a, "zorv-only-here", "Permission denied (os error 13)"},
      {b, "zorv-none", "No such file or directory (os error 2)"},
      {"/nonexistent", "sh", "No such file or directory (os error 2)"},
  };
  ::setenv("ZORV_FROM", "live", 1);
  for (const auto& c : cases) {
    Command cmd = piped(c.program);
    cmd.current_dir((dir / "cwd").string()).inherit_from(Environment({"ZORV_FROM=copied", "PATH=" + c.path}));
    auto child = cmd.spawn();
    if (!child) {
      EXPECT_EQ(child.error().text(), c.out) << c.path << " " << c.program;
      continue;
    }
    Ran ran = on_strand(runtime, collect(*child));
    EXPECT_EQ(ran.out, c.out) << c.path << " " << c.program;
  }
  // Without PATH, execvp's default.
  Ran ran = run(piped("sh").arg("-c").arg("echo found").inherit_from(Environment({"X=1"})));
  EXPECT_EQ(ran.out, "found\n");
  ::unsetenv("ZORV_FROM");
  std::filesystem::remove_all(dir);
}

TEST(SpawnErrors, ReportTheOsErrorOrTheNulByte) {
  struct Case {
    const char* name;
    Command cmd;
    std::string text;
  };
  Case cases[] = {
      {"missing program", Command("zorv-no-such-program"), "No such file or directory (os error 2)"},
      {"missing workdir", Command("true").current_dir("/nonexistent/zorv"), "No such file or directory (os error 2)"},
      {"nul in an argument", Command("echo").arg(std::string("a\0b", 3)), "nul byte found in provided data"},
      {"nul in the workdir", Command("true").current_dir(std::string("/\0", 2)), "nul byte found in provided data"},
      {"nul in a variable", Command("true").env("X", std::string("\0", 1)), "nul byte found in provided data"},
      {"input from a pipe", Command("true").set_stdin(Stdio::Piped), "Invalid argument (os error 22)"},
  };
  for (auto& c : cases) {
    auto child = c.cmd.spawn();
    ASSERT_FALSE(child) << c.name;
    EXPECT_EQ(child.error().text(), c.text) << c.name;
  }
}

// The child shares this process's memory until it executes: nothing of it
// may leave this process unable to go on, as a sanitizer's runtime that took
// it for a forked process would (no thread could start after it).
TEST_F(ChildProcess, ThreadsStartAfterCommandsHaveStarted) {
  for (int i = 0; i < 3; ++i) {
    Ran ran = run(shell("echo started"));
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(ran.out, "started\n");
  }
  bool ran_on_thread = false;
  std::thread([&] { ran_on_thread = true; }).join();
  EXPECT_TRUE(ran_on_thread);
}

TEST_F(ChildProcess, ReportsExitCodesAndSignalsAndKeepsTheStatus) {
  Ran exited = run(shell("exit 3"));
  ASSERT_TRUE(exited.status);
  EXPECT_EQ(*exited.status, (ExitStatus{3, std::nullopt}));

  auto child = shell("kill -KILL $$").spawn();
  ASSERT_TRUE(child);
  Ran killed = on_strand(runtime, collect(*child));
  ASSERT_TRUE(killed.status);
  EXPECT_EQ(*killed.status, (ExitStatus{std::nullopt, SIGKILL}));
  // Reaped once; later waits answer from the record.
  EXPECT_TRUE(child->reaped());
  auto again = child->try_wait();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_EQ(child->kill(), 0);  // nothing is sent to a reaped pid
}

TEST_F(ChildProcess, TryWaitSaysNothingWhileItRuns) {
  auto child = Command("sleep").arg("0.3").spawn();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait().has_value());
  auto status = runtime.block_on(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
}

TEST_F(ChildProcess, NeverReapsChildrenItDidNotStart) {
  // A child of the host, started behind the layer's back: its status must
  // still be there for the host after the layer has waited for its own.
  pid_t foreign = -1;
  char sh[] = "sh", c[] = "-c", script[] = "exit 7";
  char* argv[] = {sh, c, script, nullptr};
  ASSERT_EQ(posix_spawnp(&foreign, "sh", nullptr, nullptr, argv, environ), 0);
  // Until it has ended and waits to be reaped (WNOWAIT leaves it so).
  siginfo_t ended{};
  int rc;
  do rc = ::waitid(P_PID, static_cast<id_t>(foreign), &ended, WEXITED | WNOWAIT);
  while (rc != 0 && errno == EINTR);
  ASSERT_EQ(rc, 0);

  Ran ran = run(shell("sleep 0.1"));
  ASSERT_TRUE(ran.status);

  int status = 0;
  ASSERT_EQ(::waitpid(foreign, &status, 0), foreign);
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(ChildProcess, DroppedHandlesLeaveNoZombie) {
  pid_t killed, finished;
  {
    auto running = Command("sleep").arg("30").kill_on_drop(true).spawn();
    ASSERT_TRUE(running);
    killed = running->pid();
    // Without kill-on-drop the child runs on and is reaped when it ends.
    auto short_lived = Command("sleep").arg("0.2").spawn();
    ASSERT_TRUE(short_lived);
    finished = short_lived->pid();
  }
  EXPECT_TRUE(gone_within(killed, 3s));
  EXPECT_TRUE(gone_within(finished, 3s));
  auto until = std::chrono::steady_clock::now() + 3s;
  while (detail::orphans_pending() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detail::orphans_pending(), 0u);
}

TEST_F(ChildProcess, ADroppedHandleKillsWhatStayedInTheChildsGroup) {
  // A background job off the pipes, which nothing but its group's signal
  // reaches.
  pid_t job = -1;
  {
    auto child = shell("sleep 30 >/dev/null 2>&1 & echo $!; wait").kill_on_drop(true).spawn();
    ASSERT_TRUE(child);
    OwnedFd out = child->take_stdout();
    std::string line;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until;) {
      pollfd p{out.get(), POLLIN, 0};
      ::poll(&p, 1, 100);
      char buf[64];
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n > 0) line.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(line.find('\n'), std::string::npos);
    job = std::stoi(line);
  }
  // Orphaned, it is reaped by whoever adopts it, maybe slowly: dead is enough.
  auto dead = [job] {
    std::ifstream stat("/proc/" + std::to_string(job) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  bool ended = dead();
  for (auto until = std::chrono::steady_clock::now() + 5s; !ended && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    ended = dead();
  }
  EXPECT_TRUE(ended);
  if (!ended) ::kill(job, SIGKILL);
}

TEST_F(ChildProcess, ReadableSeesDataWrittenBeforeTheWait) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  auto check = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor d(ex, fds[0]);
    // Registered and consumed once, then written again while nothing
    // waits: an edge-only wait would never complete.
    ::write(fds[1], "a", 1);
    co_await readable(d);
    char b;
    ::read(fds[0], &b, 1);
    ::write(fds[1], "b", 1);
    // Woken before the time limit could have come: by the data. The limit
    // is far enough off for a busy machine to get there first.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    std::vector<Wakeup> race;
    race.push_back([&d] { return readable(d); });
    race.push_back([limit] { return sleep_until(limit); });
    auto woken = first_of(std::move(race));
    co_await std::move(woken);
    co_return std::chrono::steady_clock::now() < limit;
  };
  EXPECT_TRUE(on_strand(runtime, check()));
  ::close(fds[1]);
}

}  // namespace
}  // namespace zorv::process
