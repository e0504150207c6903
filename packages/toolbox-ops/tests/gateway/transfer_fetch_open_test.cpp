// Opening the file behind an identity fetch: only a regular file is taken,
// and whatever else stands at the path by then, the call comes back at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../test_support.hpp"
#include "transfer/fs_fetch.hpp"

namespace zorv::fs {
namespace {

class OpenIdentityFile : public testing::ScratchDir {};

// The outcome of `f`, or nothing when it has not come back within a bound
// far above what an open takes (the thread is then left behind, blocked).
std::optional<std::string> within_bound(std::function<std::string()> f) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto outcome = done->get_future();
  std::thread([done, f = std::move(f)] { done->set_value(f()); }).detach();
  if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return outcome.get();
}

// "{length or unsized} {content type} {bytes read through the descriptor}", "not a
// regular file", or "{code}: {message}".
std::string opened(const std::string& path) {
  auto r = open_identity_file(path);
  if (!r) return std::string(ops::wire_name(r.error().code)) + ": " + r.error().message;
  if (!*r) return "not a regular file";
  const IdentityFile& f = **r;
  // The body is read from this descriptor in ordinary blocking reads, but
  // for a file of the kernel's own file systems, which may wait for ever.
  if ((::fcntl(f.fd.get(), F_GETFL) & O_NONBLOCK) != 0 && !size_is_placeholder(f.fd.get())) {
    return "descriptor left non-blocking";
  }
  std::string content(static_cast<size_t>(f.length.value_or(4095)) + 1, '\0');
  const ssize_t n = ::pread(f.fd.get(), content.data(), content.size(), 0);
  content.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return (f.length ? std::to_string(*f.length) : "unsized") + " " + f.content_type + " " + content;
}

TEST_F(OpenIdentityFile, TakesRegularFilesAndRefusesTheRestWithoutWaiting) {
  put("notes.txt", "hello\n");
  put("empty", "");
  put("blob.bin", std::string("\x01\x00\x02", 3));
  put("dot.png", std::string("\x89PNG\r\n\x1a\n", 8));
  dir("sub");
  // Without a writer, an open that waits for one never returns.
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(at("pipe").c_str(), at("link-to-pipe").c_str()), 0);

  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {at("notes.txt"), "6 text/plain hello\n"},
      {at("empty"), "0 text/plain "},
      {at("blob.bin"), std::string("3 application/octet-stream \x01\x00\x02", 30)},
      {at("dot.png"), std::string("8 image/png \x89PNG\r\n\x1a\n", 20)},
      {at("sub"), "not a regular file"},
      {at("pipe"), "not a regular file"},
      {at("link-to-pipe"), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {at("missing"), "io_error: Failed to read " + at("missing") + ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto outcome = within_bound([path = c.path] { return opened(path); });
    ASSERT_TRUE(outcome.has_value()) << "still waiting in the open";
    EXPECT_EQ(*outcome, c.expected);
  }
}

// A file whose size says nothing of its content has no length to declare:
// a /proc file reports 0 (while a file that is really empty keeps its
// length of 0, above), a sysfs attribute 4096 whatever it holds.
TEST_F(OpenIdentityFile, FilesWhoseSizeIsAPlaceholderAreUnsized) {
  const std::string got = opened("/proc/self/status");
  EXPECT_EQ(got.rfind("unsized text/plain Name:", 0), 0u) << got;
  const auto attr = testing::readable_sysfs_attribute();
  if (!attr) GTEST_SKIP() << "no readable sysfs attribute here";
  EXPECT_EQ(opened(attr->path), "unsized text/plain " + attr->content);
}

// A file of the kernel's that waits for data which may never come (a trace
// pipe with nothing traced; /proc/kmsg is another) fails at once rather than
// hold the fetch, which no cancel could then end.
TEST_F(OpenIdentityFile, AKernelFileThatWouldWaitForDataFailsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the tracing file system";
  dir("tracing");
  if (::mount("nodev", at("tracing").c_str(), "tracefs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount the tracing file system here: " << std::strerror(errno);
  }
  // An instance of its own: nothing else traces into it or reads from it.
  const std::string instance = at("tracing/instances/zorv-test-" + std::to_string(::getpid()));
  const bool made = ::mkdir(instance.c_str(), 0755) == 0;
  std::optional<std::string> outcome;
  if (made) {
    outcome = within_bound([path = instance + "/trace_pipe"] { return opened(path); });
    // A reader still waiting is given lines until it has what it waits
    // for and lets the instance go.
    for (int i = 0; i < 2000 && ::rmdir(instance.c_str()) != 0 && errno == EBUSY; ++i) {
      std::ofstream(instance + "/trace_marker") << "wake\n";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::umount2(at("tracing").c_str(), MNT_DETACH);
  if (!made) GTEST_SKIP() << "cannot make a tracing instance here";
  ASSERT_TRUE(outcome.has_value()) << "still waiting for data";
  EXPECT_EQ(*outcome, "io_error: Failed to read " + instance +
                          "/trace_pipe: Resource temporarily unavailable (os error 11)");
}

}  // namespace
}  // namespace zorv::fs
