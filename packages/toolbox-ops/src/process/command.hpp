#pragma once
// Starting and waiting for child processes, without touching anything
// process-wide: no SIGCHLD handler, no waitpid(-1). The library also runs
// inside a host (node) that has children and signal handlers of its own, so
// each child is waited for through its own pidfd, and a child whose handle
// is dropped unreaped is reaped by a small background reaper.
//
// Every child starts clean, whatever state the host is in: default signal
// dispositions (the program ignores SIGPIPE, a shell pipeline must not), an
// empty signal mask, and no descriptor but 0, 1 and 2. Each leads a session
// of its own, and so a process group whose id is its pid, with no
// controlling terminal: a host started from a terminal would otherwise have
// every child that touches it (ssh asking about a host key, `stty`) stopped
// by the kernel as a background job, waiting for a person forever. Opening
// /dev/tty fails at once instead.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "process/environment.hpp"
#include "util/result.hpp"

namespace zorv::process {

// Owns one descriptor.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

enum class Stdio { Inherit, Null, Piped };

// Why a child could not be started.
struct SpawnError {
  int errnum = 0;       // 0 when `message` says it all
  std::string message;  // set for failures that are not an OS error

  // "No such file or directory (os error 2)", or the message.
  std::string text() const;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code of a normal exit
  std::optional<int> signal;  // the signal that ended it otherwise

  bool operator==(const ExitStatus&) const = default;
};

class Child;

// A start under way that another thread may end before the child executes
// (a cancel, the end of the process): finding the program, entering the
// working directory and executing may each wait on a file system for as
// long as it stalls, and the child exists before it enters its directory.
// Its pid is known from the instant the kernel makes it, and it executes
// only while the gate is open.
class StartGate {
 public:
  StartGate() = default;
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // From now on the start makes no child, and a child it made that is
  // still the gate's is killed (SIGKILL, with its group): one that has not
  // executed yet never will. Safe from any thread, any number of times.
  void close();
  bool closed() const { return __atomic_load_n(&closed_, __ATOMIC_SEQ_CST); }

  // The child is no longer the gate's to kill: its owner has it (and may
  // reap it, after which its pid may be another process's).
  void release();

 private:
  friend class Command;

  // Written by the kernel as the child is made, before it first runs.
  alignas(std::atomic_ref<pid_t>::required_alignment) pid_t pid_ = 0;
  // Plain, for the child to read without a call into instrumented code:
  // every access is atomic.
  bool closed_ = false;
  std::mutex mu_;
  bool released_ = false;
};

// What to start and how. Defaults: the program's environment, working
// directory and standard streams are inherited, and a dropped unreaped
// child is left running (and reaped once it ends).
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string a);
  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }

  Command& current_dir(std::string dir);

  // The environment the child starts from (unless env_clear()) and whose
  // PATH the program is looked up on, as execvp would, instead of this
  // process's own as it is at spawn(), which a host may be changing on
  // another thread.
  Command& inherit_from(Environment base);
  // Starts the child's environment empty instead of from the inherited one.
  Command& env_clear();
  // Sets or replaces one variable; raw bytes.
  Command& env(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::string>>& env_vars() const { return env_; }

  // Standard input is inherited or the null device; it is never piped.
  Command& set_stdin(Stdio s);
  Command& set_stdout(Stdio s);
  Command& set_stderr(Stdio s);

  // A handle dropped before the child was reaped sends SIGKILL to the
  // child's process group: the child and whatever it started that stayed
  // in its group.
  Command& kill_on_drop(bool on);

  // The program is looked up on the inherited PATH. Fails with the OS
  // error, or "nul byte found in provided data" for a text holding a NUL.
  // Blocks until the child has executed (or failed to), which may take as
  // long as a file system on the way stalls: never on a thread that serves
  // anything else. With a `gate`, the start can be ended from another
  // thread meanwhile (ECANCELED); a child it returns is still the gate's
  // until released.
  Result<Child, SpawnError> spawn(StartGate* gate = nullptr) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::optional<Environment> base_;
  bool env_clear_ = false;
  std::vector<std::pair<std::string, std::string>> env_;
  Stdio stdin_mode_ = Stdio::Inherit;
  Stdio stdout_mode_ = Stdio::Inherit;
  Stdio stderr_mode_ = Stdio::Inherit;
  bool kill_on_drop_ = false;
};

// A started child. Not thread-safe: one coroutine uses it at a time.
class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the pipes asked for (non-blocking, close-on-exec).
  // Empty when not piped or already taken.
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }

  // Without blocking: the status once the child has ended (it is reaped
  // then), nothing while it runs, or the wait's errno.
  std::optional<Result<ExitStatus, int>> try_wait();

  // Waits for the end and reaps. Once reaped, every call answers at once
  // with the same status. Cancellable; a cancelled wait leaves the child
  // as it was.
  boost::asio::awaitable<Result<ExitStatus, int>> wait();

  // Completes when the child may have ended (at worst spuriously): for
  // racing against other events, then asking try_wait. Cancellable.
  boost::asio::awaitable<void> exit_ready();

  // SIGKILL to the child itself, unless it was already reaped (then
  // nothing is sent). Returns the errno of a failed kill, else 0.
  int kill();

  bool reaped() const { return status_.has_value(); }

 private:
  friend class Command;
  Child(pid_t pid, OwnedFd pidfd, OwnedFd out, OwnedFd err, bool kill_on_drop);

  pid_t pid_ = -1;
  OwnedFd pidfd_;  // -1 when the kernel has none; then waits poll
  OwnedFd stdout_;
  OwnedFd stderr_;
  bool kill_on_drop_ = false;
  std::optional<ExitStatus> status_;
};

// Completes when `d` is readable, or at end of file, or in error (all of
// which a read then tells apart). Unlike a bare async_wait it cannot miss a
// readiness that arrived just before it was queued. Cancellable.
boost::asio::awaitable<void> readable(boost::asio::posix::stream_descriptor& d);

namespace detail {
// Children whose handle went away unreaped; they are reaped in the
// background once they end.
void adopt_orphan(pid_t pid, OwnedFd pidfd);
// How many orphans are waiting to be reaped (for tests).
size_t orphans_pending();
}  // namespace detail

}  // namespace zorv::process
