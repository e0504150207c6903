#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tree/walk.hpp"

namespace zorv::tree {
namespace {

namespace fs = std::filesystem;

class WalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zorv-walk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::all, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::all, ec);
    }
    fs::remove_all(root_, ec);
  }

  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  void file(const std::string& rel, const std::string& content = "x") {
    fs::create_directories(fs::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << content;
  }
  void dir(const std::string& rel) { fs::create_directories(at(rel)); }

  // The walk from the root, sorted by rel: listing order is the file
  // system's and means nothing here.
  std::vector<WalkEntry> walk(const std::vector<std::string>& patterns = {}) {
    std::vector<WalkEntry> out;
    auto r = walk_tree(root_, "", compile_excludes(patterns), out);
    EXPECT_TRUE(r.ok()) << r.error().text();
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
    return out;
  }
  std::vector<std::string> rels(const std::vector<std::string>& patterns = {}) {
    std::vector<std::string> out;
    for (const auto& e : walk(patterns)) out.push_back(e.rel);
    return out;
  }

  std::string root_;
};

using Rels = std::vector<std::string>;

TEST_F(WalkTree, ListsRegularFilesWithPathSizeAndMtime) {
  file("a.txt", "hello");
  file("sub/deeper/b.bin", std::string(70000, 'z'));
  file(".env", "");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 999999999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("a.txt").c_str(), times, 0), 0);
  times[1] = {-86400 * 365, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, at(".env").c_str(), times, 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(at("sub/deeper/b.bin").c_str(), &st), 0);

  const std::vector<WalkEntry> expected = {
      {".env", at(".env"), 0, 0},  // before the epoch
      {"a.txt", at("a.txt"), 5, 1700000000},
      {"sub/deeper/b.bin", at("sub/deeper/b.bin"), 70000, static_cast<uint64_t>(st.st_mtim.tv_sec)},
  };
  EXPECT_EQ(walk(), expected);

  // A root given with a trailing "/" does not double it in `path`.
  std::vector<WalkEntry> out;
  ASSERT_TRUE(walk_tree(root_ + "/sub/", "", {}, out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rel, "deeper/b.bin");
  EXPECT_EQ(out[0].path, at("sub/deeper/b.bin"));
}

TEST_F(WalkTree, SkipsLinksAndSpecialFilesAndEmptyDirectories) {
  file("real/f");
  dir("empty/nested/deeper");
  fs::create_symlink(at("real/f"), at("link-to-file"));
  fs::create_directory_symlink(at("real"), at("link-to-dir"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = at("sock");
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(sock);

  EXPECT_EQ(rels(), (Rels{"real/f"}));
  fs::remove_all(at("real"));
  EXPECT_EQ(rels(), Rels{});
}

TEST_F(WalkTree, ExcludesByWholePathNameOrComponent) {
  file("src/a.c");
  file("node_modules/x/y.js");
  file("logs/app.log");
  file("src/debug.log");
  file("build/out.bin");
  file("build/x/out.bin");
  file("buildx/keep");
  file("lib/src/x.c");
  file("lib/y.c");
  file(".env");

  EXPECT_EQ(rels({"node_modules", "*.log", "build/*", "src"}), (Rels{".env", "buildx/keep", "lib/y.c"}));
  // A pattern that does not compile costs only itself.
  EXPECT_EQ(rels({"[a", "node_modules", "*.log"}),
            (Rels{".env", "build/out.bin", "build/x/out.bin", "buildx/keep", "lib/src/x.c", "lib/y.c",
                  "src/a.c"}));
  EXPECT_EQ(rels({"*"}), Rels{});
}

TEST_F(WalkTree, PrefixIsPartOfEveryRelativePathAndOfTheExclusionTest) {
  file("a/b.txt");
  std::vector<WalkEntry> out;
  ASSERT_TRUE(walk_tree(at("a"), "top/mid", {}, out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].rel, "top/mid/b.txt");
  EXPECT_EQ(out[0].path, at("a/b.txt"));

  out.clear();
  ASSERT_TRUE(walk_tree(at("a"), "top/mid", compile_excludes({"top"}), out).ok());
  EXPECT_TRUE(out.empty());
}

TEST_F(WalkTree, NonUtf8NamesAreShownLossilyButOpenTheFile) {
  const std::string raw = "caf\xE9.txt";
  std::ofstream(at(raw), std::ios::binary) << "latin1";
  auto entries = walk({"*.md"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rel, "caf\xEF\xBF\xBD.txt");
  EXPECT_EQ(entries[0].path, at(raw));
  std::ifstream in(entries[0].path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "latin1");
  // Patterns see the converted name.
  EXPECT_TRUE(walk({"caf\xEF\xBF\xBD.txt"}).empty());
}

TEST_F(WalkTree, RootThatIsNotADirectoryFailsNamingIt) {
  file("plain");
  std::vector<WalkEntry> out;
  auto r = walk_tree(at("plain"), "", {}, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().path, at("plain"));
  EXPECT_EQ(r.error().text(), "Failed to walk '" + at("plain") + "': Not a directory (os error 20)");

  r = walk_tree(at("missing\xFF"), "", {}, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "Failed to walk '" + at("missing\xEF\xBF\xBD") + "': No such file or directory (os error 2)");
  EXPECT_TRUE(out.empty());
}

// Root opens every directory, so these walks run in a child that has become
// the user nobody.
TEST_F(WalkTree, UnreadableDirectoryFailsUnlessExcludedWhichNeverOpensIt) {
  file("ok/f");
  file("locked/inner/secret");
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);

  enum : int { kOk = 0, kExcludedOpened = 1, kNotFailed = 2, kWrongPath = 3, kNoSetuid = 77, kNoReach = 78 };
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      ::_exit(kNoSetuid);
    }
    if (::access(root_.c_str(), R_OK | X_OK) != 0) ::_exit(kNoReach);
    std::vector<WalkEntry> out;
    auto excluded = walk_tree(root_, "", compile_excludes({"lock*"}), out);
    if (!excluded.ok() || out.size() != 1 || out[0].rel != "ok/f") ::_exit(kExcludedOpened);
    out.clear();
    auto failed = walk_tree(root_, "", {}, out);
    if (failed.ok()) ::_exit(kNotFailed);
    if (failed.error().path != at("locked") || failed.error().error != EACCES) ::_exit(kWrongPath);
    ::_exit(kOk);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child died, status " << status;
  switch (WEXITSTATUS(status)) {
    case kOk: break;
    case kNoSetuid: GTEST_SKIP() << "cannot become the user nobody (65534) here";
    case kNoReach: GTEST_SKIP() << "the user nobody cannot reach " << root_;
    case kExcludedOpened: FAIL() << "the excluded unreadable directory broke the walk";
    case kNotFailed: FAIL() << "walking into an unreadable directory succeeded";
    case kWrongPath: FAIL() << "the failure did not name the unreadable directory with EACCES";
    default: FAIL() << "child exited with " << WEXITSTATUS(status);
  }
}

}  // namespace
}  // namespace zorv::tree
