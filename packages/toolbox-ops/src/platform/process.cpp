#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "util/fd.hpp"

namespace zorv::platform {
namespace {

// A pipe end that landed on 0, 1 or 2 (possible when this process runs with
// its standard streams closed) would be clobbered by the child's own dup2s,
// so such ends are moved above 2 first.
bool move_above_stdio(Fd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return move_above_stdio(read_end) && move_above_stdio(write_end);
}

// Reads what is available; false once the pipe is finished with (EOF or an
// error that will not go away).
bool read_some(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void drain(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
  Fd* fds[2] = {&out_fd, &err_fd};
  std::string* sinks[2] = {&out, &err};
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    pollfd pfds[2];
    int idx[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (fds[i]->get() < 0) continue;
      pfds[count] = pollfd{fds[i]->get(), POLLIN, 0};
      idx[count] = i;
      ++count;
    }
    int ready = ::poll(pfds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing more can be collected; closing the pipes lets the child see
      // EPIPE instead of blocking forever on a write.
      out_fd.reset();
      err_fd.reset();
      return;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (pfds[k].revents == 0) continue;
      // POLLHUP can arrive while data is still unread, so a pipe is closed
      // only once read() reports EOF, never on the flag alone.
      if (!read_some(pfds[k].fd, *sinks[idx[k]])) fds[idx[k]]->reset();
    }
  }
}

}  // namespace

CaptureResult run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  CaptureResult result;
  if (argv.empty()) return result;

  Fd out_r, out_w, err_r, err_w;
  if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return result;

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return result;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return result;
  }

  bool setup_ok =
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2) == 0 &&
      // Descriptors of ours made without close-on-exec (the gateway's
      // socket among them) are not the helper's.
      posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;

  // A host that ignores SIGPIPE or SIGXFSZ or blocks signals would
  // otherwise hand that on to the child, which then behaves unlike it does
  // from a shell.
  sigset_t none, defaulted;
  sigemptyset(&none);
  sigemptyset(&defaulted);
  sigaddset(&defaulted, SIGPIPE);
  sigaddset(&defaulted, SIGXFSZ);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  // No controlling terminal: a helper that turned to the host's terminal
  // would be stopped there as a background job, and this wait with it.
  flags |= POSIX_SPAWN_SETSID;
#endif
  setup_ok = setup_ok && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
             posix_spawnattr_setsigdefault(&attr, &defaulted) == 0 && posix_spawnattr_setflags(&attr, flags) == 0;

  pid_t pid = -1;
  int rc = setup_ok ? posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data()) : -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return result;
  result.started = true;

  // Only the child may hold the write ends, or EOF would never come.
  out_w.reset();
  err_w.reset();
  drain(out_r, result.out, err_r, result.err);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace zorv::platform
