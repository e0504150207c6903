// A tree of 100,000 levels (one-letter names, so its deepest path is about
// 200 KB, far beyond PATH_MAX) is copied with mirroring, synchronised (the
// source's walk and bundle, the destination's manifest and apply) and
// deleted by operation
// bodies running on a thread whose stack is 512 KiB: the work goes through
// directory handles, one level relative to the one above, and nothing
// recurses once per level.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fs/copy.hpp"
#include "fs/delete.hpp"
#include "fs_ops_support.hpp"
#include "transfer/bundle/bundle.hpp"
#include "transfer/bundle/manifest.hpp"
#include "util/fd.hpp"

namespace zorv::fs {
namespace {

// Under AddressSanitizer every level costs many times as much: a shallower
// tree, still far deeper than any recursion on such a stack survives.
constexpr int kLevels = zorv::testing::kAddressSanitizer ? 10000 : 100000;
constexpr size_t kStack = 512 * 1024;

// Writes `content` to `name` in the directory open at `dir`.
void put_at(int dir, const char* name, const std::string& content) {
  Fd fd(::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.valid()) << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
}

std::string read_at(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::string("<") + std::strerror(errno) + ">";
  std::string out(256, '\0');
  const ssize_t n = ::read(fd.get(), out.data(), out.size());
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The directory `levels` levels of "d" below `root`, entered one level at a
// time; -1 when the chain is shorter.
Fd bottom_of(const std::string& root, int levels) {
  Fd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < levels && cur.valid(); ++i) cur.reset(::openat(cur.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return cur;
}

class DeepTree : public testing::FsOpsTest {
 protected:
  // In memory where the machine offers it: removing 100,000 directories
  // from a disk's file system can take minutes on a virtual machine.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FsOpsTest::SetUp());
    struct stat st {};
    std::string templ = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0)
                            ? "/dev/shm/zorv-deep-XXXXXX"
                            : root_ + "/deep-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    deep_ = templ;
  }
  void TearDown() override {
    for (const char* name : {"src", "dst", "out"}) remove_chain(at(name));
    ::unlink(at("bundle.tar").c_str());
    ::rmdir(deep_.c_str());
    FsOpsTest::TearDown();
  }

  std::string at(const std::string& rel) const override { return deep_ + "/" + rel; }
  template <class Impl>
  std::string run(const nlohmann::json& input) const {
    return testing::call<Impl>(input, deep_);
  }

  // `root`/d/d/.../d (kLevels levels), "top.txt" at the root and "f.txt"
  // at the bottom, made with mkdirat one level below the other.
  void make_chain(const std::string& root) {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    Fd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(cur.valid());
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    put_at(top.get(), "top.txt", "top");
    for (int i = 0; i < kLevels; ++i) {
      ASSERT_EQ(::mkdirat(cur.get(), "d", 0755), 0) << "level " << i;
      cur.reset(::openat(cur.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(cur.valid());
    }
    Fd bottom(::openat(cur.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    put_at(bottom.get(), "f.txt", "at the bottom");
  }

  // Removes what make_chain made (or a copy of it), from the bottom up,
  // going back through ".." of each level.
  static void remove_chain(const std::string& root) {
    Fd cur(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cur.valid()) return;
    int depth = 0;
    for (;;) {
      const int next = ::openat(cur.get(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) break;
      cur.reset(next);
      ++depth;
    }
    for (; depth >= 0; --depth) {
      for (const char* name : {"f.txt", "top.txt"}) ::unlinkat(cur.get(), name, 0);
      if (depth == 0) break;
      Fd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::unlinkat(up.get(), "d", AT_REMOVEDIR), 0) << std::strerror(errno);
      cur = std::move(up);
    }
    ::rmdir(root.c_str());
  }

  // Both files of a chain, read through it.
  std::string contents_of(const std::string& root) const {
    Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd bottom = bottom_of(root, kLevels);
    if (!top.valid() || !bottom.valid()) return "<no chain>";
    return read_at(top.get(), "top.txt") + "|" + read_at(bottom.get(), "f.txt");
  }

  std::string deep_;
};

TEST_F(DeepTree, IsCopiedAndDeletedOnASmallStack) {
  ASSERT_NO_FATAL_FAILURE(make_chain(at("src")));
  std::string copied;
  ASSERT_TRUE(zorv::testing::on_stack_of(kStack, [&] {
    copied = run<FsCopyOperationV2>({{"source", "src"}, {"destination", "dst"}, {"delete_extraneous", true}});
  }));
  EXPECT_EQ(copied, R"({"changed":2,"deleted":0,"variant":"synced_tree"})");
  EXPECT_EQ(contents_of(at("dst")), "top|at the bottom");

  std::string deleted;
  ASSERT_TRUE(
      zorv::testing::on_stack_of(kStack, [&] { deleted = run<FsDeleteOperationV2>({{"path", "dst"}, {"recursive", true}}); }));
  EXPECT_EQ(deleted, nlohmann::json({{"variant", "deleted"}, {"path", at("dst")}, {"was_dir", true}}).dump());
  struct stat st {};
  EXPECT_NE(::lstat(at("dst").c_str(), &st), 0);
}

TEST_F(DeepTree, IsSynchronisedOnASmallStack) {
  ASSERT_NO_FATAL_FAILURE(make_chain(at("src")));
  const std::string bundle = at("bundle.tar");
  std::string outcome;
  ASSERT_TRUE(zorv::testing::on_stack_of(kStack, [&] {
    const rt::CancellationToken token;
    // The destination has nothing yet: the source ships both files.
    auto plan = transfer::plan_bundle(at("src"), false, {}, true, "");
    if (!plan) {
      outcome = "plan: " + plan.error().text();
      return;
    }
    struct FileSink : transfer::tar::ByteSink {
      Fd fd;
      Result<Unit, IoError> write(std::string_view bytes) override { return write_all(fd.get(), bytes); }
      void close() override { fd.reset(); }
    } sink;
    sink.fd.reset(::open(bundle.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (auto w = transfer::write_bundle(*plan, sink, token); !w) {
      outcome = "write: " + w.error().to_string();
      return;
    }
    auto applied = transfer::apply_bundle(bundle, at("out"), true, 0, token);
    if (!applied) {
      outcome = "apply: " + applied.error().text();
      return;
    }
    // The destination's manifest now lists both files, so the next plan
    // ships nothing.
    auto manifest = transfer::write_manifest(at("out"), {});
    if (!manifest) {
      outcome = "manifest: " + manifest.error().text();
      return;
    }
    auto again = transfer::plan_bundle(at("src"), false, {}, true, *manifest);
    outcome = "changed " + std::to_string(applied->files_changed) + ", manifest lines " +
              std::to_string(std::count(manifest->begin(), manifest->end(), '\n')) + ", then " +
              (again ? std::to_string(again->files.size()) + " to ship" : again.error().text());
  }));
  EXPECT_EQ(outcome, "changed 2, manifest lines 2, then 0 to ship");
  EXPECT_EQ(contents_of(at("out")), "top|at the bottom");
}

}  // namespace
}  // namespace zorv::fs
