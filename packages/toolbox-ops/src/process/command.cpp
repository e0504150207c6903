#include "process/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <dirent.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/sleep.hpp"
#include "text/text.hpp"

extern char** environ;
#ifdef __linux__
// glibc's clone under the name that no sanitizer intercepts; exported, not
// declared by its headers.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#endif

namespace zorv::process {

namespace asio = boost::asio;

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string SpawnError::text() const { return message.empty() ? text::os_error(errnum) : message; }

Command& Command::arg(std::string a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::current_dir(std::string dir) {
  cwd_ = std::move(dir);
  return *this;
}

Command& Command::inherit_from(Environment base) {
  base_ = std::move(base);
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  env_.clear();
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::set_stdin(Stdio s) {
  stdin_mode_ = s;
  return *this;
}

Command& Command::set_stdout(Stdio s) {
  stdout_mode_ = s;
  return *this;
}

Command& Command::set_stderr(Stdio s) {
  stderr_mode_ = s;
  return *this;
}

Command& Command::kill_on_drop(bool on) {
  kill_on_drop_ = on;
  return *this;
}

namespace {

// A descriptor that landed on 0, 1 or 2 (this process may run with its
// standard streams closed) would be clobbered by the child's own dup2s, and
// dup2 onto itself would leave close-on-exec set.
bool move_above_stdio(OwnedFd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

// The parent's end is made non-blocking: it is read by readiness.
int make_pipe(OwnedFd& parent_read, OwnedFd& child_write) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  parent_read.reset(fds[0]);
  child_write.reset(fds[1]);
#else
  if (::pipe(fds) != 0) return errno;
  parent_read.reset(fds[0]);
  child_write.reset(fds[1]);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) return errno;
#endif
  if (!move_above_stdio(parent_read) || !move_above_stdio(child_write)) return errno;
  int fl = ::fcntl(parent_read.get(), F_GETFL);
  if (fl < 0 || ::fcntl(parent_read.get(), F_SETFL, fl | O_NONBLOCK) != 0) return errno;
  return 0;
}

bool holds_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The child's environment as NAME=VALUE texts.
std::vector<std::string> child_environment(bool clear, const std::optional<Environment>& base,
                                           const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> index;
  auto put = [&](std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append(1, '=').append(value);
    auto [it, fresh] = index.try_emplace(std::string(name), out.size());
    if (fresh) {
      out.push_back(std::move(entry));
    } else {
      out[it->second] = std::move(entry);
    }
  };
  auto inherit = [&](std::string_view entry) {
    if (auto split = split_entry(entry)) put(split->first, split->second);
  };
  if (!clear && base) {
    for (const std::string& entry : base->entries()) inherit(entry);
  } else if (!clear) {
    for (char** e = environ; e && *e; ++e) inherit(*e);
  }
  for (const auto& [name, value] : set) put(name, value);
  return out;
}

// What execve takes: the program and its arguments, and the environment,
// as null-ended arrays of the strings kept here.
struct ExecVectors {
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

ExecVectors exec_vectors(const std::string& program, const std::vector<std::string>& args,
                         std::vector<std::string> env) {
  ExecVectors v{std::move(env), {}, {}};
  v.argv.reserve(args.size() + 2);
  v.argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) v.argv.push_back(const_cast<char*>(a.c_str()));
  v.argv.push_back(nullptr);
  v.envp.reserve(v.env.size() + 1);
  for (auto& e : v.env) v.envp.push_back(e.data());
  v.envp.push_back(nullptr);
  return v;
}

// What execvp would start for `program` along `path` (its default when
// unset): the first regular file named so that may be executed; an empty
// entry is the current directory, which for the child is `cwd` when given.
// A name with a "/" is taken as it is. ENOENT, or EACCES when only files
// that cannot be executed were found; ECANCELED once `gate` is closed, which
// a look-up stalled on one entry must not make wait for the next ones.
Result<std::string, int> find_program(const std::string& program, std::optional<std::string_view> path,
                                      const std::optional<std::string>& cwd, const StartGate& gate) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return Err(ENOENT);
  std::string_view rest = path.value_or("/bin:/usr/bin");
  bool denied = false;
  for (;;) {
    if (gate.closed()) return Err(ECANCELED);
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = dir.empty() ? "./" + program : std::string(dir) + "/" + program;
    // A relative entry is the child's, looked up after it has changed
    // directory.
    const std::string seen = cwd && candidate[0] != '/' ? *cwd + "/" + candidate : candidate;
    struct stat st {};
    if (::stat(seen.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(seen.c_str(), X_OK) == 0) return candidate;
      denied = true;
    } else if (errno == EACCES) {
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Err(denied ? EACCES : ENOENT);
}

#ifndef __linux__
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the errno that stopped the setup.
  int error = 0;
  void check(int rc) {
    if (error == 0 && rc != 0) error = rc;
  }
  bool ready() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

void stream_action(SpawnSetup& s, Stdio mode, int target, const OwnedFd& child_end, int null_flags) {
  switch (mode) {
    case Stdio::Inherit: break;
    case Stdio::Null: s.check(posix_spawn_file_actions_addopen(s.actions(), target, "/dev/null", null_flags, 0)); break;
    case Stdio::Piped: s.check(posix_spawn_file_actions_adddup2(s.actions(), child_end.get(), target)); break;
  }
}
#endif

ExitStatus decode_status(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

// 1: reaped (status in `info`), 0: still running, -errno: failed.
int wait_nohang(pid_t pid, int pidfd, siginfo_t& info) {
  for (;;) {
    std::memset(&info, 0, sizeof info);
    int r;
#ifdef __linux__
    if (pidfd >= 0) {
      r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    } else {
      r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    }
#else
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
#endif
    if (r == 0) return info.si_pid == 0 ? 0 : 1;
    if (errno != EINTR) return -errno;
  }
}

// SIGKILL to exactly this child: through its pidfd where there is one, so
// that a pid already reaped elsewhere and reused never draws the signal.
int kill_child(pid_t pid, int pidfd) {
#ifdef __linux__
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) return 0;
    if (errno != ENOSYS) return errno;
  }
#endif
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

#ifdef __linux__

// What the child does between its making and its execution, all of it
// decided here before: it runs on this process's memory, beside this
// process's other threads, so it allocates nothing, takes no lock and calls
// nothing but the kernel.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: where this process is
  int dup_from[3] = {-1, -1, -1};    // for 0, 1 and 2: a descriptor to put there
  int null_flags[3] = {-1, -1, -1};  // or the null device, opened with these
  const bool* closed = nullptr;
  // What stopped the child before it executed: kNotReached while it has
  // not said, 0 once it calls execve.
  int err = 0;
};

constexpr int kNotReached = -1;

// The kernel's sigaction for SIG_DFL (0): no flags, an empty mask.
struct KernelSigaction {
  unsigned long handler = 0;
  unsigned long flags = 0;
  unsigned long restorer = 0;
  unsigned long mask = 0;
};
constexpr KernelSigaction kDefaultAction{};
constexpr std::uint64_t kNoSignals = 0;

// The sanitizers' instrumentation stays out of the child: it would mark a
// stack they never learn of, and their runtimes would take their own locks
// and change their own state in a process that is not theirs. clang also
// keeps its fuzzer's coverage hooks unless told, and its thread sanitizer's
// function entries and exits unless all instrumentation is turned off (the
// entry of child_main, which never returns, would stay on the shadow stack
// of the thread that made the child). tests/child_code_calls.py checks what
// the compiler made of them.
#if defined(__clang__) && __has_attribute(disable_sanitizer_instrumentation)
#define ZORV_CHILD_CODE \
  __attribute__((noinline, no_sanitize("address", "thread", "undefined", "coverage"), \
                 disable_sanitizer_instrumentation))
#else
#define ZORV_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#endif

[[noreturn]] ZORV_CHILD_CODE void child_fail(ChildPlan* plan, int err) {
  plan->err = err;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Closes the descriptors /proc/self/fd lists above 2, reading the list
// again until a reading finds none left but its own. False where the list
// cannot be read.
ZORV_CHILD_CODE bool close_listed_above_stdio() {
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir < 0) return false;
  // Records are 8-byte aligned, and a few dozen fit: a long list takes
  // several reads.
  alignas(8) char buf[1024];
  bool read = true;
  for (bool closed = true; read && closed;) {
    closed = false;
    read = ::syscall(SYS_lseek, dir, 0L, SEEK_SET) == 0;
    for (long n; read && (n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) != 0;) {
      read = n > 0;
      for (long at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
        at += entry->d_reclen;
        long fd = 0;
        const char* c = entry->d_name;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        // "." and "..", and the list's own descriptor, stay.
        if (c == entry->d_name || *c != '\0' || fd <= 2 || fd == dir) continue;
        ::syscall(SYS_close, fd);
        closed = true;
      }
    }
  }
  ::syscall(SYS_close, dir);
  return read;
}

// Every descriptor above 2 closed, for a child that may not execute for a
// while. close_range is missing before Linux 5.9 and refused by container
// profiles older than it; then the list in /proc tells what is open, and
// where /proc is not mounted, each number below the limit on descriptors is
// closed.
ZORV_CHILD_CODE void close_above_stdio() {
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  // Room for the list's own descriptor in a full table.
  ::syscall(SYS_close, 3);
  if (close_listed_above_stdio()) return;
  // Where no limit can be read, or it is beyond any table, the kernel's
  // default ceiling on descriptor numbers (fs.nr_open).
  constexpr unsigned long kDefaultCeiling = 1UL << 20;
  // Not zeroed: an unoptimised build zeroes a structure with memset, which
  // the child must not call. Read only once the kernel has filled it.
  struct rlimit64 limit;
  const bool known = ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0;
  const unsigned long end = known && limit.rlim_cur < (1UL << 30) ? limit.rlim_cur : kDefaultCeiling;
  for (unsigned long fd = 3; fd < end; ++fd) ::syscall(SYS_close, fd);
}

// The child's side of the start: on a stack of its own, in this process's
// memory until it executes.
ZORV_CHILD_CODE int child_main(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  // Every signal is blocked here (the parent blocked them all for the
  // clone), so no handler of this process runs on its memory. Each goes
  // back to its default, as a new program expects: execve keeps those this
  // process ignores (SIGPIPE).
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &kDefaultAction, nullptr, sizeof kNoSignals);
  }
  // A session of its own, and with it a group whose id is its pid.
  if (::syscall(SYS_setsid) < 0) child_fail(plan, errno);
  for (int target = 0; target < 3; ++target) {
    if (plan->null_flags[target] >= 0) {
      const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", plan->null_flags[target], 0);
      if (fd < 0) child_fail(plan, errno);
      if (fd != target) {
        if (::syscall(SYS_dup3, fd, target, 0) < 0) child_fail(plan, errno);
        ::syscall(SYS_close, fd);
      }
    } else if (plan->dup_from[target] >= 0) {
      // The descriptor is close-on-exec and above 2; its copy is neither.
      if (::syscall(SYS_dup3, plan->dup_from[target], target, 0) < 0) child_fail(plan, errno);
    }
  }
  // Before anything that may stall: this copy of the table holds the pipes
  // of every other start under way, and a child that kept them while it
  // waits would keep those commands' output from ending. Close-on-exec
  // alone would not do, and a host library may have opened without it.
  close_above_stdio();
  // Where the start may stall: a directory on a file system that does not
  // answer. The child can be killed meanwhile; its pid is known.
  if (plan->cwd && ::syscall(SYS_chdir, plan->cwd) != 0) child_fail(plan, errno);
  // Whoever closed the gate meanwhile saw no pid, or killed this one: the
  // order of the two looks keeps one of them from missing the other.
  if (__atomic_load_n(plan->closed, __ATOMIC_SEQ_CST)) child_fail(plan, ECANCELED);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kNoSignals, nullptr, sizeof kNoSignals);
  plan->err = 0;
  ::syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  child_fail(plan, errno);
}

// Makes the child (which shares this memory until it executes, as
// posix_spawn's does) with the kernel writing its pid into the gate before
// it first runs, and waits here until it has executed or ended.
Result<pid_t, SpawnError> start_child(ChildPlan& plan, pid_t* published) {
  // Far more than the child's few frames take.
  constexpr size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Err(SpawnError{errno, {}});
  plan.err = kNotReached;
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  // The child's calls into the C library (syscall, errno's location) must
  // not be its first: a lazily bound call runs the dynamic linker on the
  // child's small stack, writing state this process shares.
  (void)::syscall(SYS_getpid);
  errno = 0;
  // glibc's own name for clone: the thread sanitizer's interceptor of
  // `clone` takes a CLONE_VM child for a forked process and corrupts its
  // state, after which no thread can be started.
  const pid_t pid = ::__clone(child_main, static_cast<char*>(stack) + kStack,
                              CLONE_VM | CLONE_VFORK | CLONE_PARENT_SETTID | SIGCHLD, &plan, published);
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return Err(SpawnError{clone_err, {}});
  return pid;
}

}  // namespace

void StartGate::close() {
  __atomic_store_n(&closed_, true, __ATOMIC_SEQ_CST);
  std::lock_guard lk(mu_);
  if (released_) return;
  // Not reaped before release(), so the pid, and a group named by it, are
  // still this child's.
  const pid_t pid = std::atomic_ref<pid_t>(pid_).load();
  if (pid <= 0) return;
  (void)::kill(pid, SIGKILL);
  (void)::kill(-pid, SIGKILL);
}

void StartGate::release() {
  std::lock_guard lk(mu_);
  released_ = true;
}

Result<Child, SpawnError> Command::spawn(StartGate* gate) const {
  StartGate own;
  StartGate& g = gate ? *gate : own;
  bool nul = holds_nul(program_) || (cwd_ && holds_nul(*cwd_));
  for (const auto& a : args_) nul = nul || holds_nul(a);
  for (const auto& [k, v] : env_) nul = nul || holds_nul(k) || holds_nul(v);
  if (nul) return Err(SpawnError{0, "nul byte found in provided data"});

  // Not execvp's search in the child: it reads this process's PATH, which a
  // host may be changing on another thread. A stall here has made nothing
  // yet.
  std::optional<std::string> path_value;
  if (base_) {
    if (auto p = base_->get("PATH")) path_value.emplace(*p);
  } else if (const char* p = ::getenv("PATH")) {
    path_value.emplace(p);
  }
  auto found = find_program(program_, path_value, cwd_, g);
  if (!found) return Err(SpawnError{found.error(), {}});
  if (g.closed()) return Err(SpawnError{ECANCELED, {}});
  // No caller gives a command input: its standard input is the null
  // device or this process's own.
  if (stdin_mode_ == Stdio::Piped) return Err(SpawnError{EINVAL, {}});

  OwnedFd out_r, out_w, err_r, err_w;
  if (stdout_mode_ == Stdio::Piped) {
    if (int e = make_pipe(out_r, out_w)) return Err(SpawnError{e, {}});
  }
  if (stderr_mode_ == Stdio::Piped) {
    if (int e = make_pipe(err_r, err_w)) return Err(SpawnError{e, {}});
  }

  const ExecVectors exec = exec_vectors(program_, args_, child_environment(env_clear_, base_, env_));
  char* const* argv = exec.argv.data();
  char* const* envp = exec.envp.data();

  ChildPlan plan;
  plan.path = found->c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.cwd = cwd_ ? cwd_->c_str() : nullptr;
  plan.closed = &g.closed_;
  const Stdio modes[3] = {stdin_mode_, stdout_mode_, stderr_mode_};
  const int ends[3] = {-1, out_w.get(), err_w.get()};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) plan.null_flags[i] = i == 0 ? O_RDONLY : O_WRONLY;
    if (modes[i] == Stdio::Piped) plan.dup_from[i] = ends[i];
  }
  auto started = start_child(plan, &g.pid_);
  if (!started) return Err(std::move(started).error());
  const pid_t pid = *started;
  if (plan.err != 0) {
    // It never executed: reaped here, so no longer the gate's to kill.
    std::lock_guard lk(g.mu_);
    g.released_ = true;
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    // Killed before it said anything: only a closed gate does that here.
    return Err(SpawnError{plan.err == kNotReached ? ECANCELED : plan.err, {}});
  }
  if (!gate) own.release();

  // Only the child may hold the write ends, or the reads never see EOF.
  out_w.reset();
  err_w.reset();

#else

}  // namespace

void StartGate::close() { __atomic_store_n(&closed_, true, __ATOMIC_SEQ_CST); }
void StartGate::release() {}

Result<Child, SpawnError> Command::spawn(StartGate* gate) const {
  StartGate own;
  const StartGate& g = gate ? *gate : own;
  if (g.closed()) return Err(SpawnError{ECANCELED, {}});
  bool nul = holds_nul(program_) || (cwd_ && holds_nul(*cwd_));
  for (const auto& a : args_) nul = nul || holds_nul(a);
  for (const auto& [k, v] : env_) nul = nul || holds_nul(k) || holds_nul(v);
  if (nul) return Err(SpawnError{0, "nul byte found in provided data"});

  OwnedFd out_r, out_w, err_r, err_w;
  if (stdout_mode_ == Stdio::Piped) {
    if (int e = make_pipe(out_r, out_w)) return Err(SpawnError{e, {}});
  }
  if (stderr_mode_ == Stdio::Piped) {
    if (int e = make_pipe(err_r, err_w)) return Err(SpawnError{e, {}});
  }

  SpawnSetup s;
  if (!s.ready()) return Err(SpawnError{ENOMEM, {}});
  stream_action(s, stdin_mode_, 0, OwnedFd(), O_RDONLY);
  stream_action(s, stdout_mode_, 1, out_w, O_WRONLY);
  stream_action(s, stderr_mode_, 2, err_w, O_WRONLY);
  if (cwd_) s.check(posix_spawn_file_actions_addchdir_np(s.actions(), cwd_->c_str()));

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  s.check(posix_spawnattr_setsigmask(s.attr(), &none));
  s.check(posix_spawnattr_setsigdefault(s.attr(), &all));
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#else
  flags |= POSIX_SPAWN_SETPGROUP;
  s.check(posix_spawnattr_setpgroup(s.attr(), 0));
#endif
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  s.check(posix_spawnattr_setflags(s.attr(), flags));
  if (s.error) return Err(SpawnError{s.error, {}});

  const ExecVectors exec = exec_vectors(program_, args_, child_environment(env_clear_, base_, env_));
  char* const* argv = exec.argv.data();
  char* const* envp = exec.envp.data();

  pid_t pid = -1;
  int rc = 0;
  if (base_) {
    // Not posix_spawnp: it reads this process's PATH, in a child that
    // shares this process's memory while other threads run on.
    auto found = find_program(program_, base_->get("PATH"), cwd_, g);
    if (!found) return Err(SpawnError{found.error(), {}});
    rc = posix_spawn(&pid, found->c_str(), s.actions(), s.attr(), const_cast<char**>(argv), const_cast<char**>(envp));
  } else {
    rc = posix_spawnp(&pid, program_.c_str(), s.actions(), s.attr(), const_cast<char**>(argv), const_cast<char**>(envp));
  }
  if (rc != 0) return Err(SpawnError{rc, {}});

  // Only the child may hold the write ends, or the reads never see EOF.
  out_w.reset();
  err_w.reset();

#endif

  OwnedFd pidfd;
#ifdef __linux__
  // The child is ours and not yet reaped, so its pid cannot have been
  // reused in between.
  // By system call: the C library's wrapper is newer than some of the
  // systems this runs on (and its header lacks C linkage in glibc 2.36).
  pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid() && !move_above_stdio(pidfd)) pidfd.reset();
#endif
  return Child(pid, std::move(pidfd), std::move(out_r), std::move(err_r), kill_on_drop_);
}

Child::Child(pid_t pid, OwnedFd pidfd, OwnedFd out, OwnedFd err, bool kill_on_drop)
    : pid_(pid), pidfd_(std::move(pidfd)), stdout_(std::move(out)), stderr_(std::move(err)), kill_on_drop_(kill_on_drop) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      stdout_(std::move(o.stdout_)),
      stderr_(std::move(o.stderr_)),
      kill_on_drop_(o.kill_on_drop_),
      status_(std::move(o.status_)) {}

Child::~Child() {
  if (pid_ < 0 || status_) return;
  // While the child is there to be signalled (unreaped, a zombie at worst),
  // its pid, and with it its group's id, is nobody else's.
  if (kill_on_drop_ && kill_child(pid_, pidfd_.get()) == 0) (void)::kill(-pid_, SIGKILL);
  detail::adopt_orphan(pid_, std::move(pidfd_));
}

std::optional<Result<ExitStatus, int>> Child::try_wait() {
  if (status_) return Result<ExitStatus, int>(*status_);
  siginfo_t info;
  int r = wait_nohang(pid_, pidfd_.get(), info);
  if (r < 0) return Result<ExitStatus, int>(Err(-r));
  if (r == 0) return std::nullopt;
  status_ = decode_status(info);
  return Result<ExitStatus, int>(*status_);
}

asio::awaitable<void> Child::exit_ready() {
  if (status_) co_return;
  // A watch per wait, on a copy of the pidfd: the handle keeps its own for
  // waitid, and outlives no runtime it was waited on with.
  const int copy = pidfd_.valid() ? ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3) : -1;
  if (copy >= 0) {
    asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, copy);
    co_await readable(watch);
  } else {
    // No pidfd: nothing tells of the end without a SIGCHLD handler, which
    // is not ours to install. Look again shortly.
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
}

asio::awaitable<Result<ExitStatus, int>> Child::wait() {
  for (;;) {
    if (auto r = try_wait()) co_return std::move(*r);
    co_await exit_ready();
  }
}

int Child::kill() {
  if (status_) return 0;
  return kill_child(pid_, pidfd_.get());
}

asio::awaitable<void> readable(asio::posix::stream_descriptor& d) {
  auto token = asio::as_tuple(asio::use_awaitable);
  // Named, not awaited in place: the lambda would be kept in the coroutine's
  // frame, a type g++ 12 wrongly treats as having linkage
  // (-Wsubobject-linkage).
  auto wait = asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [&d](auto handler) {
        // Once queued, the wait may complete on another runtime thread, and
        // the coroutine it resumes may end and destroy `d` while this thread
        // still looks at it below: the completion passes a gate this thread
        // holds until it is done with `d`.
        auto gate = std::make_shared<std::mutex>();
        std::unique_lock held(*gate);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, d.get_executor());
        d.async_wait(asio::posix::descriptor_base::wait_read,
                     asio::bind_cancellation_slot(
                         slot, asio::bind_executor(ex, [gate, handler = std::move(handler)](
                                                           boost::system::error_code ec) mutable {
                           { std::lock_guard passed(*gate); }
                           std::move(handler)(ec);
                         })));
        // The reactor reports edges: a readiness that came before the wait
        // was queued would never be reported to it. Looking once the wait is
        // queued closes that gap; a ready descriptor completes it at once.
        pollfd p{d.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          boost::system::error_code ignored;
          d.cancel(ignored);
        }
      },
      token);
  co_await std::move(wait);
}

// ---------------------------------------------------------------- orphans

namespace detail {
namespace {

struct Orphan {
  pid_t pid;
  OwnedFd pidfd;
};

// One thread, started when the first orphan arrives and ending when none is
// left. It never waits for a pid it was not given.
class Reaper {
 public:
  void adopt(pid_t pid, OwnedFd pidfd) {
    std::lock_guard lk(mu_);
    orphans_.push_back(Orphan{pid, std::move(pidfd)});
    if (running_) return;
    try {
      std::thread([this] { run(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      // No thread now; the next orphan tries again.
    }
  }

  size_t pending() {
    std::lock_guard lk(mu_);
    return orphans_.size();
  }

 private:
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      {
        std::lock_guard lk(mu_);
        std::erase_if(orphans_, [](const Orphan& o) {
          siginfo_t info;
          // Reaped now, or gone (someone else reaped it): either way done.
          return wait_nohang(o.pid, o.pidfd.get(), info) != 0;
        });
        if (orphans_.empty()) {
          running_ = false;
          return;
        }
        for (const auto& o : orphans_) {
          if (o.pidfd.valid()) fds.push_back(pollfd{o.pidfd.get(), POLLIN, 0});
        }
      }
      // Only this thread removes orphans, so the descriptors stay open while
      // it polls; new orphans are looked at within the period.
      ::poll(fds.data(), fds.size(), 100);
    }
  }

  std::mutex mu_;
  std::vector<Orphan> orphans_;
  bool running_ = false;
};

Reaper& reaper() {
  // Never destroyed: its thread may outlive static destruction.
  static Reaper* r = new Reaper;
  return *r;
}

}  // namespace

void adopt_orphan(pid_t pid, OwnedFd pidfd) { reaper().adopt(pid, std::move(pidfd)); }

size_t orphans_pending() { return reaper().pending(); }

}  // namespace detail

}  // namespace zorv::process
