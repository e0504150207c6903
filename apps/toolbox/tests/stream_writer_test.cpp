#include "stream_writer.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zorv::toolbox {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

// Line `i`: its number, padded, then dots up to `width` bytes with the line
// feed.
std::string numbered(int i, std::size_t width = 100) {
  char head[16];
  std::snprintf(head, sizeof head, "%06d ", i);
  std::string line(head);
  line.resize(width - 1, '.');
  return line + "\n";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl + 1 - start));
  }
  return lines;
}

// A stream whose reading end the test holds, unread until read_all().
struct Stream {
  int r = -1;
  int w = -1;
  std::string file;  // for a regular file: its path, read back at the end

  static Stream pipe(int capacity) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    // Small, so that a few lines fill it.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, capacity);
    return Stream{fds[0], fds[1], {}};
  }
  static Stream socket() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
    return Stream{fds[0], fds[1], {}};
  }
  static Stream regular_file() {
    char path[] = "/tmp/zorv-stream-writer-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) std::abort();
    return Stream{-1, fd, path};
  }

  // Everything written, once the writer is gone: read by a thread of its
  // own, started by read_in_background().
  std::thread reader{};
  std::string got{};
  void read_in_background() {
    if (r < 0) return;
    reader = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(r, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    });
  }
  std::string finish() {
    ::close(w);
    if (r < 0) {
      FILE* f = std::fopen(file.c_str(), "rb");
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
      std::fclose(f);
      std::remove(file.c_str());
      return got;
    }
    reader.join();
    ::close(r);
    return got;
  }
};

TEST(StreamWriter, AStreamNobodyReadsHoldsNoWriterAndLosesNothing) {
  struct Case {
    const char* name;
    Stream (*make)();
  };
  const Case cases[] = {
      {"pipe", [] { return Stream::pipe(4096); }},
      {"socket", [] { return Stream::socket(); }},
      {"regular file", [] { return Stream::regular_file(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s = c.make();
    std::string expected;
    {
      StreamWriter out(s.w);
      // Far more than any of these streams holds unread: a writer that
      // waited for the reader would never get to the end of this loop.
      for (int i = 0; i < 8000; ++i) {
        expected += numbered(i, 500);
        out.write(numbered(i, 500));
      }
      s.read_in_background();
      EXPECT_TRUE(out.flush_until(steady_clock::now() + seconds(60)));
    }
    EXPECT_TRUE(s.finish() == expected);
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A file never waits for a reader: its lines are written where they are
// made, and no thread is spent on it where threads may be scarce.
TEST(StreamWriter, AFileIsWrittenByTheCallerWithoutAThread) {
  for (const char* path : {"", "/dev/null"}) {
    SCOPED_TRACE(*path ? path : "regular file");
    Stream s = *path ? Stream{-1, ::open(path, O_WRONLY | O_CLOEXEC), {}} : Stream::regular_file();
    ASSERT_GE(s.w, 0);
    const std::size_t before = thread_count();
    {
      StreamWriter out(s.w);
      for (int i = 0; i < 100; ++i) out.write(numbered(i));
      EXPECT_EQ(thread_count(), before);
      EXPECT_TRUE(out.flush_until(steady_clock::now()));
    }
    if (*path) {
      ::close(s.w);
    } else {
      std::string expected;
      for (int i = 0; i < 100; ++i) expected += numbered(i);
      EXPECT_EQ(s.finish(), expected);
    }
  }
}

TEST(StreamWriter, DropsWholeLinesBeyondItsBoundAndSaysHowManyWhereTheyAreMissing) {
  Stream s = Stream::pipe(4096);
  constexpr std::size_t kBound = 8192;
  StreamWriter::Options options;
  options.drop_above = kBound;
  options.dropped_notice = [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; };
  {
    StreamWriter out(s.w, options);
    for (int i = 0; i < 300; ++i) out.write(numbered(i));
    s.read_in_background();
    EXPECT_TRUE(out.flush_until(steady_clock::now() + seconds(60)));
    // Taken again behind the count.
    out.write(numbered(300));
    EXPECT_TRUE(out.flush_until(steady_clock::now() + seconds(60)));
  }
  const auto lines = split_lines(s.finish());
  ASSERT_GE(lines.size(), 3u);
  // Lines 0 .. kept-1, whole and in order, the count of the rest, line 300.
  const std::size_t kept = lines.size() - 2;
  EXPECT_GE(kept, kBound / 100) << "the bound holds that many lines at least beyond the pipe";
  EXPECT_LT(kept, 300u);
  for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(lines[i], numbered(static_cast<int>(i)));
  EXPECT_EQ(lines[kept], "dropped " + std::to_string(300 - kept) + "\n");
  EXPECT_EQ(lines.back(), numbered(300));
}

}  // namespace
}  // namespace zorv::toolbox
