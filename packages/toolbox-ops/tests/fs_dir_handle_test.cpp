// Held directories: what is reached beneath them and what is refused, the
// cursor that follows a walk's files at any depth, and temporary files.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/dir_handle.hpp"
#include "test_support.hpp"

namespace zorv::fs {
namespace {

namespace sfs = std::filesystem;

class DirHandles : public zorv::testing::ScratchDir {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScratchDir::SetUp());
    put("tree/sub/f.txt", "inside");
    put("tree/file", "a file");
    put("outside/f.txt", "outside");
    sfs::create_directory_symlink(at("outside"), at("tree/out"));
    sfs::create_directory_symlink("sub", at("tree/in"));
    sfs::create_symlink("sub/f.txt", at("tree/flink"));
    auto root = DirHandle::open(at("tree"));
    ASSERT_TRUE(root.ok()) << root.error().to_string();
    root_dir_.emplace(std::move(root).value());
  }

  // What opening `rel` beneath the tree gives: "ok", or the error's text.
  std::string open_rel(const std::string& rel, int flags) const {
    auto fd = root_dir_->open_file(rel, flags);
    return fd ? "ok" : fd.error().to_string();
  }

  std::optional<DirHandle> root_dir_;
};

// The same answers whether the kernel resolves the path (openat2) or the
// path is walked one name at a time.
TEST_F(DirHandles, BeneathAHeldDirectoryNoLinkIsFollowedAndNothingLeadsOut) {
  const std::string loop = "Too many levels of symbolic links (os error 40)";
  const std::string cross = "Invalid cross-device link (os error 18)";
  struct Case {
    std::string rel;
    int flags;
    std::string outcome;
  };
  const Case cases[] = {
      {"sub/f.txt", O_RDONLY, "ok"},
      {"./sub//f.txt", O_RDONLY, "ok"},
      {"sub", O_PATH | O_DIRECTORY, "ok"},
      {"out/f.txt", O_RDONLY, loop},        // a link on the way, leading out
      {"in/f.txt", O_RDONLY, loop},         // a link on the way, staying in
      {"flink", O_RDONLY, loop},            // a link at the end
      {"flink", O_PATH, loop},              // even where O_PATH would open the link itself
      {"out", O_PATH | O_DIRECTORY, loop},  // ... or O_DIRECTORY call it no directory
      {"sub/../sub/f.txt", O_RDONLY, cross},
      {"/etc/passwd", O_RDONLY, cross},
      {"file/f.txt", O_RDONLY, "Not a directory (os error 20)"},
      {"sub/missing", O_RDONLY, "No such file or directory (os error 2)"},
      {std::string("sub/f.txt\0x", 11), O_RDONLY, "file name contained an unexpected NUL byte"},
  };
  for (bool walked : {false, true}) {
    std::optional<ScopedNoOpenat2> no_openat2;
    if (walked) no_openat2.emplace();
    for (const auto& c : cases) {
      SCOPED_TRACE((walked ? "walked: " : "openat2: ") + c.rel);
      EXPECT_EQ(open_rel(c.rel, c.flags), c.outcome);
    }
  }
  EXPECT_EQ(slurp("outside/f.txt"), "outside");
  // A directory held beneath is itself a held directory.
  auto sub = root_dir_->dir("sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->path(), at("tree/sub"));
  EXPECT_TRUE(sub->stat("f.txt").ok());
  EXPECT_EQ(root_dir_->dir("in").error().to_string(), loop);
}

TEST_F(DirHandles, TheCursorCreatesEntersOrReplacesAsAsked) {
  using M = DirCursor::Missing;
  struct Case {
    std::string rel;
    M how;
    std::string outcome;  // "ok" and the name, or the error's text
  };
  const Case cases[] = {
      {"sub/f.txt", M::kFail, "ok f.txt"},
      {"new/deeper/x", M::kFail, "No such file or directory (os error 2)"},
      {"out/x", M::kFail, "Too many levels of symbolic links (os error 40)"},
      {"file/x", M::kFail, "Not a directory (os error 20)"},
      {"new/deeper/x", M::kCreate, "ok x"},
      {"out/x", M::kCreate, "Too many levels of symbolic links (os error 40)"},
      {"file/x", M::kCreate, "Not a directory (os error 20)"},
      {"file/x", M::kCreateOverLinks, "File exists (os error 17)"},
      {"out/x", M::kCreateOverLinks, "ok x"},  // the link is gone, a directory in its place
      {"sub/../x", M::kCreate, "Invalid cross-device link (os error 18)"},
      {"sub/", M::kFail, "ok sub"},
      {"", M::kFail, "Invalid argument (os error 22)"},
  };
  auto cursor = DirCursor::start(*root_dir_);
  ASSERT_TRUE(cursor.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string_view name;
    auto dir = cursor->parent_of(c.rel, c.how, name);
    EXPECT_EQ(dir ? "ok " + std::string(name) : dir.error().to_string(), c.outcome);
  }
  EXPECT_TRUE(sfs::is_directory(at("tree/new/deeper")));
  EXPECT_TRUE(sfs::is_directory(sfs::symlink_status(at("tree/out"))));
  EXPECT_EQ(slurp("outside/f.txt"), "outside");
  EXPECT_FALSE(sfs::exists(at("outside/x")));
}

// Deeper than the directories the cursor keeps open: getting back up
// reopens a level through "..", and a level moved elsewhere meanwhile is
// noticed instead of followed.
TEST_F(DirHandles, TheCursorGoesAnyDepthAndNoticesAMovedLevel) {
  constexpr int kDepth = 3 * static_cast<int>(DirChain::kMaxOpen);
  std::string deep;
  for (int i = 0; i < kDepth; ++i) deep += 'd' + std::to_string(i) + "/";
  auto cursor = DirCursor::start(*root_dir_);
  ASSERT_TRUE(cursor.ok());
  std::string_view name;
  // Down, to a sibling near the top (every level between is left), and
  // down again.
  for (const std::string& rel : {deep + "a", std::string("d0/b"), deep + "c"}) {
    SCOPED_TRACE(rel.size());
    auto dir = cursor->parent_of(rel, DirCursor::Missing::kCreate, name);
    ASSERT_TRUE(dir.ok()) << dir.error().to_string();
    Fd made(::openat(*dir, std::string(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(made.valid());
  }
  EXPECT_TRUE(sfs::exists(at("tree/" + deep + "a")));
  EXPECT_TRUE(sfs::exists(at("tree/d0/b")));

  // d1 is closed by now (far above the deepest level): moved away, and the
  // way back up finds it is no longer where the cursor left it.
  sfs::create_directories(at("elsewhere"));
  ASSERT_EQ(::rename(at("tree/d0/d1").c_str(), at("elsewhere/d1").c_str()), 0);
  auto dir = cursor->parent_of("d0/e", DirCursor::Missing::kCreate, name);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().to_string(), "directory moved while its tree was being worked through");
  // The next call starts again from the root.
  dir = cursor->parent_of("d0/e", DirCursor::Missing::kCreate, name);
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  EXPECT_FALSE(sfs::exists(at("elsewhere/e")));
}

TEST_F(DirHandles, TemporaryFilesAreExclusiveAndGoUnlessRenamed) {
  // Whatever is planted at a fixed name is refused, never opened.
  sfs::create_symlink(at("outside/f.txt"), at("tree/planted"));
  ASSERT_EQ(::mkfifo(at("tree/fifo").c_str(), 0644), 0);
  for (const char* planted : {"planted", "fifo", "file"}) {
    auto t = TempFile::create_exact(*root_dir_, planted);
    ASSERT_FALSE(t.ok()) << planted;
    EXPECT_EQ(t.error().to_string(), "File exists (os error 17)");
  }
  EXPECT_EQ(slurp("outside/f.txt"), "outside");

  // A fresh name is tried while one is taken; the file goes with the object
  // unless it was renamed into place.
  int calls = 0;
  const auto names = [&] { return ++calls == 1 ? std::string("planted") : std::string(".t") + std::to_string(calls); };
  {
    auto t = TempFile::create(*root_dir_, names, 4);
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    EXPECT_EQ(t->path(), at("tree/.t2"));
    EXPECT_TRUE(sfs::exists(at("tree/.t2")));
  }
  EXPECT_FALSE(sfs::exists(at("tree/.t2")));
  {
    auto t = TempFile::create(*root_dir_, [] { return std::string("kept"); }, 1);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(::write(t->fd(), "new", 3), 3);
    ASSERT_TRUE(t->rename_to(*root_dir_, "planted").ok());
  }
  EXPECT_FALSE(sfs::is_symlink(at("tree/planted")));
  EXPECT_EQ(slurp("tree/planted"), "new");
  auto full = TempFile::create(*root_dir_, [] { return std::string("file"); }, 3);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "too many temporary files exist at path \"" + at("tree") + "\"");
}

// What another user gets when opening `path` for reading and for writing,
// as "read,write" with each "ok" or the error's name.
std::string other_user_opens(const std::string& path) {
  auto seen = zorv::testing::as_nobody([&] {
    std::string out;
    for (int flags : {O_RDONLY, O_WRONLY}) {
      const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
      if (!out.empty()) out += ",";
      out += fd >= 0 ? "ok" : ::strerrorname_np(errno);
      if (fd >= 0) ::close(fd);
    }
    return out;
  });
  return seen.value_or("");
}

// `body` for a file made without a name, and for one made named from the
// start, as where the file system has no O_TMPFILE.
void made_both_ways(const std::function<void(bool unnamed)>& body) {
  for (bool unnamed : {false, true}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::optional<ScopedNoTmpfile> named;
    if (!unnamed) named.emplace();
    body(unnamed);
  }
}

TEST_F(DirHandles, ATemporaryFileIsTheOwnersAloneUntilItHasItsFinalMode) {
  dir("shared", 0755);
  const auto shared = DirHandle::open(at("shared"));
  ASSERT_TRUE(shared.ok());
  const auto names = [] { return std::string(".tmp-under-way"); };
  const std::string under_way = at("shared/.tmp-under-way");
  if (other_user_opens(at("tree/file")).empty()) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  for (const mode_t mask : {0, 022}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask));
    made_both_ways([&](bool unnamed) {
      const mode_t old_mask = ::umask(mask);
      auto t = TempFile::create_unnamed(shared->fd(), shared->path(), names, 1, 0666);
      ::umask(old_mask);
      ASSERT_TRUE(t.ok()) << t.error().to_string();
      ASSERT_EQ(::write(t->fd(), "secret", 6), 6);
      // While it is written: nothing to open, or nothing another user may open.
      if (unnamed) {
        EXPECT_FALSE(sfs::exists(under_way));
      } else {
        EXPECT_EQ(other_user_opens(under_way), "EACCES,EACCES");
      }
      ASSERT_TRUE(t->rename_to(*shared, "new").ok());
      // Then the mode a new file gets.
      struct stat st = lstat_of("shared/new");
      EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
      EXPECT_EQ(slurp("shared/new"), "secret");
      EXPECT_EQ(std::make_pair(t->placed().st_ino, t->placed().st_size), std::make_pair(st.st_ino, st.st_size));

      // Replacing a private file: the name only ever shows its mode.
      ASSERT_EQ(::chmod(at("shared/new").c_str(), 0600), 0);
      ::umask(mask);
      auto next = TempFile::create_unnamed(shared->fd(), shared->path(), names, 1, 0666);
      ::umask(old_mask);
      ASSERT_TRUE(next.ok());
      ASSERT_EQ(::write(next->fd(), "newer", 5), 5);
      next->keep_owner_and_mode(lstat_of("shared/new"));
      ASSERT_EQ(next->close(), 0);
      EXPECT_EQ(lstat_of("shared/.tmp-under-way").st_mode & 07777, 0600u);
      EXPECT_EQ(other_user_opens(under_way), "EACCES,EACCES");
      ASSERT_TRUE(next->rename_to(*shared, "new").ok());
      EXPECT_EQ(lstat_of("shared/new").st_mode & 07777, 0600u);
      EXPECT_EQ(slurp("shared/new"), "newer");
    });
  }
}

// Someone who may write in the directory renames the temporary file away
// once it is named and puts a file of their own at its name, which the
// rename then moves over the target. Another user's file is never taken
// for the one written; a file of the same owner cannot be told from one a
// later writer of the same name renamed there after this rename, and is
// taken as that: success, and placed() is still the file written.
TEST_F(DirHandles, AnotherUsersFileAtTheTargetIsNeverTakenForTheOneWritten) {
  for (const bool theirs : {true, false}) {
    if (theirs && ::geteuid() != 0) continue;  // only root gives a file away
    SCOPED_TRACE(theirs ? "another user's" : "the same owner's");
    made_both_ways([&](bool) {
      auto t = TempFile::create_unnamed(root_dir_->fd(), root_dir_->path(), [] { return std::string(".tmp1"); }, 1);
      ASSERT_TRUE(t.ok());
      ASSERT_EQ(::write(t->fd(), "mine", 4), 4);
      // Named (here by close()), then renamed away by someone who puts a
      // file of their own in its place.
      ASSERT_EQ(t->close(), 0);
      const ino_t mine = lstat_of("tree/.tmp1").st_ino;
      ASSERT_EQ(::rename(at("tree/.tmp1").c_str(), at("tree/stolen").c_str()), 0);
      put("tree/.tmp1", "later");
      if (theirs) {
        ASSERT_EQ(::chown(at("tree/.tmp1").c_str(), 65534, 65534), 0);
      }
      auto renamed = t->rename_to(*root_dir_, "file");
      EXPECT_EQ(slurp("tree/file"), "later");
      if (theirs) {
        ASSERT_FALSE(renamed.ok());
        EXPECT_EQ(renamed.error().to_string(), "another user's file took the place of the one written");
      } else {
        ASSERT_TRUE(renamed.ok()) << renamed.error().to_string();
        EXPECT_EQ(t->placed().st_ino, mine);
        EXPECT_EQ(t->placed().st_size, 4);
      }
      sfs::remove(at("tree/stolen"));
    });
  }
  // Given up on, it leaves whatever took its name.
  auto t = TempFile::create(*root_dir_, [] { return std::string(".tmp2"); }, 1);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(::rename(at("tree/.tmp2").c_str(), at("tree/stolen").c_str()), 0);
  put("tree/.tmp2", "theirs");
  t->discard();
  EXPECT_EQ(slurp("tree/.tmp2"), "theirs");
}

// After a failure the name goes at once, while the close, which may wait on
// a flush, is left to whoever lets go of the file.
TEST_F(DirHandles, RemovingOnlyTheNameKeepsTheDescriptorOpen) {
  ScopedNoTmpfile named;
  auto t = TempFile::create(*root_dir_, [] { return std::string(".tmp4"); }, 1);
  ASSERT_TRUE(t.ok());
  t->remove_name();
  EXPECT_FALSE(sfs::exists(at("tree/.tmp4")));
  EXPECT_NE(::fcntl(t->fd(), F_GETFD), -1);
  EXPECT_EQ(::write(t->fd(), "x", 1), 1);
  // Nothing is left to be put in place.
  EXPECT_FALSE(t->rename_to(*root_dir_, "placed").ok());
  EXPECT_FALSE(sfs::exists(at("tree/placed")));
}

TEST_F(DirHandles, AReleasedDescriptorStillLeavesTheFileToNameAndPlace) {
  made_both_ways([&](bool) {
    const mode_t old_mask = ::umask(022);
    auto t = TempFile::create_unnamed(root_dir_->fd(), root_dir_->path(), [] { return std::string(".tmp2"); }, 1);
    ::umask(old_mask);
    ASSERT_TRUE(t.ok());
    Fd fd = t->release_fd();
    ASSERT_EQ(::write(fd.get(), "handed over", 11), 11);
    ASSERT_EQ(fd.close(), 0);
    ASSERT_TRUE(t->rename_to(*root_dir_, "released").ok());
    EXPECT_EQ(slurp("tree/released"), "handed over");
    EXPECT_EQ(lstat_of("tree/released").st_mode & 07777, 0644u);
  });
  // A mode given to the descriptor itself stands.
  ScopedNoTmpfile named;
  auto t = TempFile::create(*root_dir_, [] { return std::string(".tmp3"); }, 1);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(::fchmod(t->fd(), 0640), 0);
  ASSERT_TRUE(t->rename_to(*root_dir_, "own-mode").ok());
  EXPECT_EQ(lstat_of("tree/own-mode").st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace zorv::fs
