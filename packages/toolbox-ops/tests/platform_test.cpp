#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/random.hpp"

namespace zorv::platform {
namespace {

std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Sixteen alternating 100 000-byte bursts on each stream: 1.6 MB apiece, far
// beyond a pipe's buffer, so a reader that drains one stream at a time stalls.
TEST(RunCapture, DrainsLargeInterleavedOutputOnBothStreams) {
  const std::string script =
      "i=0; while [ $i -lt 16 ]; do "
      "head -c 100000 /dev/zero | tr '\\0' o; "
      "head -c 100000 /dev/zero | tr '\\0' e >&2; "
      "i=$((i+1)); done";
  CaptureResult r = run_capture({"sh", "-c", script}, {});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, std::string(1600000, 'o'));
  EXPECT_EQ(r.err, std::string(1600000, 'e'));
}

TEST(RunCapture, ReportsExitStatusAndKeepsStreamsApart) {
  struct Case {
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"printf 'to out'; printf 'to err' >&2", 0, "to out", "to err"},
      {"printf 'partial'; exit 3", 3, "partial", ""},
      {"printf 'x' >&2; exit 255", 255, "", "x"},
      {"printf 'before'; kill -9 $$", -1, "before", ""},
      {"kill -TERM $$", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    CaptureResult r = run_capture({"sh", "-c", c.script}, {});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A child reading stdin must see end of input at once, not whatever this
// process's stdin holds.
TEST(RunCapture, ChildStdinIsEmpty) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "inherited", 9), 9);
  close(fds[1]);
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(dup2(fds[0], 0), 0);
  close(fds[0]);

  CaptureResult r = run_capture({"cat"}, {});

  dup2(saved_stdin, 0);
  close(saved_stdin);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunCapture, ProgramThatCannotBeStartedIsNotStarted) {
  for (const char* program : {"zorv-no-such-program-7f3a", "/nonexistent/dir/prog", "/dev/null"}) {
    SCOPED_TRACE(program);
    CaptureResult r = run_capture({program, "arg"}, {});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(run_capture({}, {}).started);
}

TEST(RunCapture, LeavesNoDescriptorsBehind) {
  const std::size_t before = open_fd_count();
  (void)run_capture({"sh", "-c", "echo out; echo err >&2"}, {});
  (void)run_capture({"sh", "-c", "kill -9 $$"}, {});
  (void)run_capture({"zorv-no-such-program-7f3a"}, {});
  EXPECT_EQ(open_fd_count(), before);
}

// Pipe ends left open in the child (or in any other program started while a
// capture runs) would keep the reader waiting for an EOF that never comes,
// and a descriptor of ours made without close-on-exec (a socket to the
// gateway) is not the helper's either.
TEST(RunCapture, ChildGetsOnlyItsStandardStreams) {
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  CaptureResult r = run_capture({"ls", "/proc/self/fd"}, {});
  ::close(inheritable);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exit_code, 0);
  std::istringstream lines(r.out);
  std::vector<std::string> extra;
  for (std::string line; std::getline(lines, line);) {
    if (line != "0" && line != "1" && line != "2") extra.push_back(line);
  }
  // ls itself holds one descriptor for the directory it lists, the newest.
  ASSERT_LE(extra.size(), 1u) << r.out;
  if (!extra.empty()) { EXPECT_NE(extra[0], std::to_string(inheritable)) << r.out; }
}

std::uint64_t status_mask(const std::string& status, const std::string& field) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << field << " in\n" << status;
  return 0;
}

// An embedding host may ignore SIGPIPE or block signals; the child should
// still start with the defaults a shell would give it.
TEST(RunCapture, ChildStartsWithDefaultSignalState) {
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);

  CaptureResult r = run_capture({"cat", "/proc/self/status"}, {});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);

  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(status_mask(r.out, "SigIgn") & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(status_mask(r.out, "SigBlk"), 0u);
}

// More than one getrandom call can deliver (32 MiB), so only a filler that
// keeps going after a short read reaches the end of the buffer.
TEST(FillRandom, FillsBuffersLargerThanOneReadDelivers) {
  std::vector<unsigned char> buf(40u << 20, 0);
  fill_random(buf.data(), buf.size());
  const std::vector<unsigned char> zeros(4096, 0);
  EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), buf.end() - zeros.size()));
  EXPECT_FALSE(std::equal(zeros.begin(), zeros.end(), buf.begin()));
}

}  // namespace
}  // namespace zorv::platform
