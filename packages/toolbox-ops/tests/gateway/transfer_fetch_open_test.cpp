// Opening the file behind an identity fetch: only a regular file is taken,
// and whatever else stands at the path by then, the call comes back at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
  // The body is read from this descriptor in ordinary blocking reads.
  if ((::fcntl(f.fd.get(), F_GETFL) & O_NONBLOCK) != 0) return "descriptor left non-blocking";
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

}  // namespace
}  // namespace zorv::fs
