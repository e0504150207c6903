// The user build of the program: the desktop application starts it and
// drives it over standard input and output.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "entry.hpp"
#include "http/client.hpp"
#include "operations/registry.hpp"
#include "runtime/runtime.hpp"
#include "transfer/gateway_operations.hpp"

int main(int argc, char** argv) {
  // A standard descriptor the parent left closed is opened on the null
  // device before anything else opens one: otherwise the runtime's eventfd
  // and epoll descriptors take those numbers, the control reader reads the
  // runtime's wake-ups as its input, and events and log records are written
  // into them. open() takes the lowest free number, the one found closed.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
  }
#ifdef __linux__
  // The commands this program runs are its own user's, who may read the
  // memory and the environment of any of that user's processes: the bearer
  // the gateway's configuration brought, a token in the environment. Not
  // dumpable, the program's /proc files are root's and ptrace is refused
  // (core dumps go too); what it starts is dumpable again from its exec.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  // A write to a pipe whose reader has gone (the parent's end of standard
  // output) must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit must fail with EFBIG as that
  // operation's error, not end the process.
  std::signal(SIGXFSZ, SIG_IGN);
  // Results of several MiB pass through a few buffers on their way to the
  // gateway. Left to mmap, each of those buffers is faulted in page by page
  // and given back on free, every time; kept in the heap, they are reused.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Before any thread exists: curl's set-up is not thread-safe.
  zorv::http::global_init();

  std::optional<zorv::rt::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", zorv::toolbox::entry::thread_start_failure(e).c_str());
    std::fflush(stderr);
    ::_exit(101);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    ::_exit(101);
  }
  // Results are posted from the runtime's thread and their answers read
  // there, with no hand-off to a thread of the HTTP client's own.
  zorv::http::Client::host_shared_on(runtime->executor());
  zorv::transfer::supply_gateway_operations();
  zorv::toolbox::entry::run(*runtime, zorv::ops::OperationRegistry::standard(), "user", false, argc, argv);
}
