// The search operations on trees deeper than the system's path limit, run on
// a thread whose stack is 512 KiB: nothing may call itself per level, and a
// path too long to be used by name must still be searched, listed and
// examined through the directories above it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fs_ops_support.hpp"
#include "search/fs_glob.hpp"
#include "search/fs_grep.hpp"
#include "search/fs_list.hpp"
#include "search/fs_search.hpp"
#include "search_support.hpp"
#include "test_support.hpp"

namespace zorv::search {
namespace {

using json = nlohmann::json;

constexpr size_t kSmallStack = 512 * 1024;

// Runs `body` on a thread of its own whose stack is 512 KiB.
std::string on_small_stack(const std::function<std::string()>& body) {
  std::string out = "no thread";
  zorv::testing::on_stack_of(kSmallStack, [&] { out = body(); });
  return out;
}

// Makes `levels` directories named `name`, each in the one before, below
// the open directory `top`, by handle; returns the deepest, open.
int chain_below(int top, size_t levels, const char* name = "d") {
  int fd = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  for (size_t i = 0; i < levels && fd >= 0; ++i) {
    if (::mkdirat(fd, name, 0755) != 0) {
      ::close(fd);
      return -1;
    }
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

bool write_at(int dir, const char* name, const std::string& text) {
  const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Removes everything below the directory `root` and the directory itself,
// by handle: down into the first subdirectory left, files removed on the
// way back up through "..".
void remove_tree(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  while (fd >= 0) {
    std::string sub;
    if (DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
      while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
          ::fchmodat(fd, n.c_str(), 0755, 0);
          sub = n;
          break;
        }
        ::unlinkat(fd, n.c_str(), 0);
      }
      ::closedir(d);
    }
    if (!sub.empty()) {
      const int next = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      ::close(fd);
      fd = next;
      names.push_back(sub);
      continue;
    }
    if (names.empty()) break;
    const int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ::unlinkat(up, names.back().c_str(), AT_REMOVEDIR);
    names.pop_back();
    fd = up;
  }
  if (fd >= 0) ::close(fd);
  ::rmdir(root.c_str());
}

// A fresh directory for a deep tree: in memory when the machine offers a
// tmpfs, where a hundred thousand directories come and go in a second or
// two, else under the temporary directory.
std::string deep_scratch() {
  std::string base = std::filesystem::temp_directory_path().string();
  if (::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
  std::string templ = base + "/zorv-deep-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return {};
  return std::filesystem::canonical(templ).string();
}

std::string repeat_path(size_t levels, const char* name = "d") {
  std::string out;
  for (size_t i = 0; i < levels; ++i) {
    if (i > 0) out += '/';
    out += name;
  }
  return out;
}

// One tree for the whole suite, since it takes a moment to make:
//   top.txt                  "hit"
//   d/d/.../d                100,000 levels (10,000 under AddressSanitizer,
//                            still five times the path limit and far more
//                            than a 512 KiB stack holds a frame per level of)
//   d/.../d/needle.txt       "hit", at the bottom
class SearchDeepTree : public ::testing::Test {
 protected:
  static constexpr size_t kLevels = testing::kAddressSanitizer ? 10000 : 100000;

  static void SetUpTestSuite() {
    root_ = new std::string(deep_scratch());
    ASSERT_FALSE(root_->empty());
    const int top = ::open(root_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top, 0);
    ASSERT_TRUE(write_at(top, "top.txt", "hit\n"));
    const int bottom = chain_below(top, kLevels);
    ::close(top);
    ASSERT_GE(bottom, 0);
    ASSERT_TRUE(write_at(bottom, "needle.txt", "hit\n"));
    ::close(bottom);
  }
  static void TearDownTestSuite() {
    if (root_ == nullptr) return;
    remove_tree(*root_);
    delete root_;
    root_ = nullptr;
  }

  template <class Impl>
  static std::string run(const json& input) {
    return on_small_stack([&] { return fs::testing::call<Impl>(input, *root_); });
  }

  static const std::string& deep() {
    static const std::string path = repeat_path(kLevels);
    return path;
  }

  static std::string* root_;
};

std::string* SearchDeepTree::root_ = nullptr;

TEST_F(SearchDeepTree, GrepFindsTheFileAtTheBottom) {
  const std::string needle = deep() + "/needle.txt";
  EXPECT_EQ(run<FsGrepOperationV2>({{"pattern", "hit"}, {"context", 0}}),
            json({{"output", needle + ":1:hit\ntop.txt:1:hit\n"}, {"truncated", false}, {"variant", "matches"}}).dump());
}

TEST_F(SearchDeepTree, SearchReachesTheBottomLevel) {
  EXPECT_EQ(run<FsSearchOperationV1>({{"path", "."}, {"pattern", "needle.txt"}, {"max_entries", 5}}),
            json({{"entries", {{{"file_type", "file"}, {"path", deep() + "/needle.txt"}}}},
                  {"truncated", false},
                  {"variant", "entries"}})
                .dump());
}

TEST_F(SearchDeepTree, EveryListingVersionReachesTheBottom) {
  const json items = json::array({deep() + "/needle.txt", "top.txt"});
  EXPECT_EQ(run<FsListOperationV1>({{"path", "."}}),
            json({{"items", items}, {"truncated_at", nullptr}, {"variant", "entries"}}).dump());
  EXPECT_EQ(run<FsListOperationV3>({{"path", "."}, {"pattern", "*.txt"}}),
            json({{"items", items}, {"truncated_at", nullptr}, {"variant", "entries"}}).dump());

  // Version 2 lists directories too; a cursor near the bottom leads to
  // entries examined through the directory above them: their types are
  // known, not null.
  const json last = json::parse(
      run<FsListOperationV2>({{"path", "."}, {"max_entries", 2}, {"cursor", repeat_path(kLevels - 1)}}));
  ASSERT_EQ(last["entries"].size(), 2u) << last.dump().substr(0, 300);
  EXPECT_EQ(last["entries"][0]["path"], deep());
  EXPECT_EQ(last["entries"][0]["file_type"], "directory");
  EXPECT_EQ(last["entries"][1]["path"], deep() + "/needle.txt");
  EXPECT_EQ(last["entries"][1]["file_type"], "file");
  EXPECT_EQ(last["entries"][1]["size_bytes"], 4);
  EXPECT_EQ(last["next_cursor"], deep() + "/needle.txt");
}

TEST_F(SearchDeepTree, GlobExpandsDoubleStarToTheBottom) {
  EXPECT_EQ(run<FsGlobOperationV2>({{"pattern", "**/*.txt"}}),
            json({{"items", {deep() + "/needle.txt", "top.txt"}}, {"truncated_at", nullptr}, {"variant", "matches"}})
                .dump());
}

// Past the path limit, a level with more directories than the walk keeps
// open for their subdirectories: the rest are reached by name from above.
class SearchWideBelowTheLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = deep_scratch();
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override {
    if (!root_.empty()) remove_tree(root_);
  }
  std::string root_;
};

TEST_F(SearchWideBelowTheLimit, EveryBranchIsSearchedAndListed) {
  const int top = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  constexpr size_t kChain = 2100;  // "d/" a level: past 4096 bytes
  const int wide = chain_below(top, kChain);
  ::close(top);
  ASSERT_GE(wide, 0);
  constexpr int kBranches = 100;
  for (int i = 0; i < kBranches; ++i) {
    const std::string b = 'b' + std::to_string(100 + i);
    ASSERT_EQ(::mkdirat(wide, b.c_str(), 0755), 0);
    const int branch = ::openat(wide, b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int leaf = chain_below(branch, 1, "inner");
    ASSERT_TRUE(write_at(leaf, "f.txt", "hit\n"));
    ::close(leaf);
    ::close(branch);
  }
  ::close(wide);
  const std::string prefix = repeat_path(kChain) + "/b";
  const std::string out = on_small_stack([&] {
    return fs::testing::call<FsSearchOperationV1>({{"path", "."}, {"pattern", "f.txt"}, {"max_entries", 1000}}, root_);
  });
  const json got = json::parse(out);
  ASSERT_EQ(got["entries"].size(), static_cast<size_t>(kBranches)) << out.substr(0, 300);
  for (int i = 0; i < kBranches; ++i) {
    EXPECT_EQ(got["entries"][i]["path"], prefix + std::to_string(100 + i) + "/inner/f.txt");
    EXPECT_EQ(got["entries"][i]["file_type"], "file");
  }
  const json grep = json::parse(on_small_stack([&] {
    return fs::testing::call<FsGrepOperationV2>({{"pattern", "hit"}, {"context", 0}, {"output_mode", "count"}}, root_);
  }));
  std::string counts;
  for (int i = 0; i < kBranches; ++i) counts += prefix + std::to_string(100 + i) + "/inner/f.txt:1\n";
  EXPECT_EQ(grep["output"], counts);
}

}  // namespace
}  // namespace zorv::search
