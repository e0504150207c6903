#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tree/walk.hpp"

namespace zorv::tree {
namespace {

namespace fs = std::filesystem;

class WalkTree : public zorv::testing::ScratchDir {
 protected:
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
};

using Rels = std::vector<std::string>;

TEST_F(WalkTree, ListsRegularFilesWithPathSizeAndMtime) {
  put("a.txt", "hello");
  put("sub/deeper/b.bin", std::string(70000, 'z'));
  put(".env", "");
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
  put("real/f", "x");
  dir("empty/nested/deeper");
  fs::create_symlink(at("real/f"), at("link-to-file"));
  fs::create_directory_symlink(at("real"), at("link-to-dir"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_NO_FATAL_FAILURE(socket_file("sock"));

  EXPECT_EQ(rels(), (Rels{"real/f"}));
  fs::remove_all(at("real"));
  EXPECT_EQ(rels(), Rels{});
}

TEST_F(WalkTree, ExcludesByWholePathNameOrComponent) {
  put("src/a.c", "x");
  put("node_modules/x/y.js", "x");
  put("logs/app.log", "x");
  put("src/debug.log", "x");
  put("build/out.bin", "x");
  put("build/x/out.bin", "x");
  put("buildx/keep", "x");
  put("lib/src/x.c", "x");
  put("lib/y.c", "x");
  put(".env", "x");

  EXPECT_EQ(rels({"node_modules", "*.log", "build/*", "src"}), (Rels{".env", "buildx/keep", "lib/y.c"}));
  // A pattern that does not compile costs only itself.
  EXPECT_EQ(rels({"[a", "node_modules", "*.log"}),
            (Rels{".env", "build/out.bin", "build/x/out.bin", "buildx/keep", "lib/src/x.c", "lib/y.c",
                  "src/a.c"}));
  EXPECT_EQ(rels({"*"}), Rels{});
}

TEST_F(WalkTree, PrefixIsPartOfEveryRelativePathAndOfTheExclusionTest) {
  put("a/b.txt", "x");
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
  put("plain", "x");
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

// A destination's walk passes over the program's temporary files, at any
// depth, and hands them back apart; names that merely resemble them, and a
// directory under such a name, are the tree's as ever. A walk of a source
// lists them all.
TEST_F(WalkTree, ADestinationsWalkPassesOverTemporaryFiles) {
  const std::vector<std::string> temporaries = {".tmpAb12Cd", "sub/.tmp000000", ".zorv-sync-0123456789abcdef.tar.tmp",
                                                "sub/.zorv-sync-0123456789abcdef-Zz09aA"};
  const std::vector<std::string> files = {".tmpAb12C",
                                          ".tmpAb12Cde",
                                          ".tmp-b12Cd",
                                          ".tmpAb12Cd.txt",
                                          ".zorv-sync-0123456789ABCDEF.tar.tmp",
                                          ".zorv-sync-0123456789abcde.tar.tmp",
                                          ".zorv-sync-0123456789abcdef-Zz09a",
                                          "sub/.tmpDirect/inside"};
  for (const auto& rel : temporaries) put(rel, "t");
  for (const auto& rel : files) put(rel, "f");
  const auto root = zorv::fs::DirHandle::open(root_);
  ASSERT_TRUE(root.ok());
  std::vector<WalkEntry> out;
  std::vector<std::string> passed;
  ASSERT_TRUE(walk_destination(*root, {}, out, &passed).ok());
  Rels listed;
  for (const auto& e : out) listed.push_back(e.rel);
  std::sort(listed.begin(), listed.end());
  std::sort(passed.begin(), passed.end());
  Rels expected = files;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  Rels temporary_paths;
  for (const auto& rel : temporaries) temporary_paths.push_back(at(rel));
  std::sort(temporary_paths.begin(), temporary_paths.end());
  EXPECT_EQ(passed, temporary_paths);
  EXPECT_EQ(rels().size(), temporaries.size() + files.size());
}

// Entries made and removed all the while a destination is walked (another
// writer's) are passed over when they are gone by the time they are
// looked at; the walk never fails on them.
TEST_F(WalkTree, ADestinationsWalkPassesOverWhatGoesWhileItWalks) {
  for (int i = 0; i < 50; ++i) put("d/kept" + std::to_string(i), "k");
  std::atomic<bool> done = false;
  std::thread churn([&] {
    for (int i = 0; !done.load(); i = (i + 1) % 50) {
      const std::string dir = at("d/sub" + std::to_string(i));
      ::mkdir(dir.c_str(), 0755);
      put("d/gone" + std::to_string(i), "g");
      put("d/sub" + std::to_string(i) + "/f", "g");
      ::unlink(at("d/gone" + std::to_string(i)).c_str());
      ::unlink((dir + "/f").c_str());
      ::rmdir(dir.c_str());
    }
  });
  const auto root = zorv::fs::DirHandle::open(at("d"));
  ASSERT_TRUE(root.ok());
  std::string failed;
  size_t fewest = 50;
  for (int round = 0; round < 300 && failed.empty(); ++round) {
    std::vector<WalkEntry> out;
    if (auto r = walk_destination(*root, {}, out); !r) failed = r.error().text();
    size_t kept = 0;
    for (const auto& e : out) kept += e.rel.starts_with("kept");
    fewest = std::min(fewest, kept);
  }
  done = true;
  churn.join();
  EXPECT_EQ(failed, "");
  EXPECT_EQ(fewest, 50u);
}

// A walk that fails on an error no errno names (a directory moved while
// its tree was worked through) says so, not that an I/O error happened.
TEST(WalkFailed, NamesItsCause) {
  const auto moved = zorv::fs::IoError::custom(zorv::fs::IoErrorKind::Other, "directory moved");
  EXPECT_EQ(WalkFailed::from("a/b", moved).text(), "Failed to walk 'a/b': directory moved");
  EXPECT_EQ(WalkFailed::from("a/b", zorv::fs::IoError::from_errno(ENOENT)).text(),
            "Failed to walk 'a/b': No such file or directory (os error 2)");
}

// Deeper than the directories the walk keeps open, with files and
// directories mixed at every level: the order is still the listing order,
// depth first, which the standard library's own walk gives too.
TEST_F(WalkTree, TheOrderIsTheListingOrderAtAnyDepth) {
  std::string dir = root_;
  for (int level = 0; level < 150; ++level) {
    for (const char* name : {"a", "m", "z"}) put(dir.substr(root_.size()) + "/" + name + ".txt", name);
    if (level % 7 == 0) put(dir.substr(root_.size()) + "/side" + std::to_string(level) + "/f", "side");
    dir += "/n";
  }
  std::vector<std::string> expected;
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::end(it); ++it) {
    if (it->is_regular_file()) expected.push_back(it->path().string());
  }
  std::vector<WalkEntry> out;
  ASSERT_TRUE(walk_tree(root_, "", {}, out).ok());
  std::vector<std::string> paths;
  for (const auto& e : out) {
    paths.push_back(e.path);
    EXPECT_EQ(root_ + "/" + e.rel, e.path);
  }
  EXPECT_EQ(paths, expected);
}

// Root opens every directory, so these walks run in a child that has become
// the user nobody.
TEST_F(WalkTree, UnreadableDirectoryFailsUnlessExcludedWhichNeverOpensIt) {
  put("ok/f", "x");
  put("locked/inner/secret", "x");
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);

  enum : int {
    kOk = 0,
    kExcludedOpened = 1,
    kNotFailed = 2,
    kWrongPath = 3,
    kNoSetuid = zorv::testing::kCannotBecomeNobody,
    kNoReach = 78,
  };
  const std::optional<int> code = zorv::testing::exit_code_as_nobody(
      [&]() -> int {
        if (::access(root_.c_str(), R_OK | X_OK) != 0) return kNoReach;
        std::vector<WalkEntry> out;
        auto excluded = walk_tree(root_, "", compile_excludes({"lock*"}), out);
        if (!excluded.ok() || out.size() != 1 || out[0].rel != "ok/f") return kExcludedOpened;
        out.clear();
        auto failed = walk_tree(root_, "", {}, out);
        if (failed.ok()) return kNotFailed;
        if (failed.error().path != at("locked") || failed.error().error != EACCES) return kWrongPath;
        return kOk;
      },
      zorv::testing::IfNotRoot::kRunAsIs);
  ASSERT_TRUE(code.has_value()) << "the child did not exit";
  switch (*code) {
    case kOk: break;
    case kNoSetuid: GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
    case kNoReach: GTEST_SKIP() << "the user nobody cannot reach " << root_;
    case kExcludedOpened: FAIL() << "the excluded unreadable directory broke the walk";
    case kNotFailed: FAIL() << "walking into an unreadable directory succeeded";
    case kWrongPath: FAIL() << "the failure did not name the unreadable directory with EACCES";
    default: FAIL() << "child exited with " << *code;
  }
}

}  // namespace
}  // namespace zorv::tree
