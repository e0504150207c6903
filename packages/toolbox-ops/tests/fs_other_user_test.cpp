// The file operations with another local user on the machine, who watches
// the directories the program writes in and opens, swaps or links whatever
// appears there: nothing of what the program writes is theirs to read or
// change, and nothing of theirs is answered as the program's own.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/copy.hpp"
#include "fs/dir_handle.hpp"
#include "fs/edit_replace.hpp"
#include "fs/read.hpp"
#include "fs/stat.hpp"
#include "fs/write.hpp"
#include "fs_ops_support.hpp"

namespace zorv::fs {
namespace {

using nlohmann::json;
using testing::FsOpsTest;

constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// The other user: a child process that has become kOtherUser (group
// kOtherGroup) and, until stop(), acts on every name created in or moved
// into one directory.
class OtherUser {
 public:
  enum class Act {
    kOpen,  // opens it for reading and for writing, counting what it got
    kSwap,  // renames a ".tmp" name away and puts a file of its own there
    // the same, but removes what it renamed away first: the inode number of
    // a file no one holds open any more may pass to the file it makes
    kSwapFreed,
    // as a temporary file is opened (an unnamed one shows as "#<inode>"),
    // renames a file of its own, 0666, over `target`
    kReplace,
  };
  struct Report {
    int read = 0;     // names opened for reading
    int written = 0;  // names opened for writing
    int swapped = 0;  // temporary names swapped, or targets replaced
  };

  // None when the child could not become the other user or watch `dir`.
  static std::optional<OtherUser> watch(const std::string& dir, Act act, const std::string& target = {}) {
    int ready[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
    if (::pipe2(stop, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      ::_exit(run(dir, act, target, ready[1], stop[0]));
    }
    ::close(ready[1]);
    ::close(stop[0]);
    OtherUser u;
    u.pid_ = pid;
    u.stop_ = Fd(stop[1]);
    u.report_ = Fd(ready[0]);
    char ok = 0;
    if (pid < 0 || ::read(ready[0], &ok, 1) != 1) {
      u.stop();
      return std::nullopt;
    }
    return u;
  }

  OtherUser() = default;
  OtherUser(OtherUser&& o) noexcept
      : pid_(std::exchange(o.pid_, 0)), stop_(std::move(o.stop_)), report_(std::move(o.report_)) {}
  OtherUser& operator=(OtherUser&&) = delete;
  ~OtherUser() { stop(); }

  Report stop() {
    Report r;
    if (pid_ <= 0) return r;
    stop_.reset();
    if (::read(report_.get(), &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = Report{-1, -1, -1};
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return r;
  }

 private:
  static int run(const std::string& dir, Act act, const std::string& target, int ready, int stop) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGroup, kOtherGroup, kOtherGroup) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      return 1;
    }
    const int in = ::inotify_init1(IN_CLOEXEC);
    const uint32_t events = act == Act::kReplace ? IN_OPEN : IN_CREATE | IN_MOVED_TO;
    if (in < 0 || ::inotify_add_watch(in, dir.c_str(), events) < 0) return 1;
    if (::write(ready, "r", 1) != 1) return 1;
    Report r;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      struct pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(in, buf, sizeof buf);
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof *e + e->len);
        if (e->len == 0) continue;
        const std::string name = e->name;
        const std::string path = dir + "/" + name;
        if (act == Act::kReplace) {
          if (!name.starts_with("#") && !name.starts_with(".tmp")) continue;
          const std::string theirs = dir + "/theirs";
          const int fd = ::open(theirs.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
          if (fd < 0) continue;
          const bool made = ::write(fd, "theirs", 6) == 6 && ::fchmod(fd, 0666) == 0;
          ::close(fd);
          if (made && ::rename(theirs.c_str(), (dir + "/" + target).c_str()) == 0) ++r.swapped;
        } else if (act == Act::kOpen) {
          for (int flags : {O_RDONLY, O_WRONLY}) {
            const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            ++(flags == O_RDONLY ? r.read : r.written);
            ::close(fd);
          }
        } else if (name.starts_with(".tmp") &&
                   ::rename(path.c_str(), (dir + "/stolen").c_str()) == 0) {
          if (act == Act::kSwapFreed) ::unlink((dir + "/stolen").c_str());
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd >= 0) {
            if (::write(fd, "theirs", 6) == 6) ++r.swapped;
            ::close(fd);
          }
        }
      }
    }
    return ::write(ready, &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1;
  }

  pid_t pid_ = 0;
  Fd stop_;
  Fd report_;
};

class OtherUsers : public FsOpsTest {
 protected:
  // A directory of `mode` whose group is the other user's.
  void shared_dir(const std::string& rel, mode_t mode) const {
    dir(rel, mode);
    ASSERT_EQ(::chown(at(rel).c_str(), 0, kOtherGroup), 0);
    ASSERT_EQ(::chmod(at(rel).c_str(), mode), 0);
  }
  // A symbolic link at `rel` to `target`, owned by `owner`.
  void link_to(const std::string& target, const std::string& rel, uid_t owner) const {
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0) << rel;
    ASSERT_EQ(::lchown(at(rel).c_str(), owner, owner == kOtherUser ? kOtherGroup : ::getegid()), 0) << rel;
  }
  // The names in a directory, sorted, joined by ",".
  std::string listing(const std::string& rel) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(at(rel))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
  }
};

#define SKIP_UNLESS_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act as two users here"

TEST_F(OtherUsers, AFileBeingWrittenOrEditedIsNeverOpenToThem) {
  SKIP_UNLESS_ROOT();
  // Big enough that writing it takes a while: what is open to them while
  // it is written they get.
  const std::string bulk(4 << 20, 'x');
  for (const mode_t mask : {022, 0}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask));
    ASSERT_NO_FATAL_FAILURE(shared_dir("shared", 0755));
    put("shared/private.txt", "marker0\n", 0600);
    auto them = OtherUser::watch(at("shared"), OtherUser::Act::kOpen);
    if (!them) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
    ::umask(mask);
    for (int i = 0; i < 4; ++i) {
      const std::string marker = "marker" + std::to_string(i);
      json write_in = {{"path", "shared/private.txt"}, {"content", bulk + marker + "\n"}, {"overwrite_unread", true}};
      ASSERT_TRUE(run<FsWriteOperation>(write_in).starts_with(R"({"bytes")"));
      json edit_in = {{"path", "shared/private.txt"}, {"old_string", marker}, {"new_string", marker + "-edited"}};
      ASSERT_TRUE(run<FsEditReplaceOperationV2>(edit_in).starts_with(R"({"path")"));
    }
    ::umask(022);
    const auto report = them->stop();
    EXPECT_EQ(std::make_pair(report.read, report.written), std::make_pair(0, 0));
    EXPECT_EQ(mode_of("shared/private.txt"), 0600u);
    EXPECT_EQ(slurp("shared/private.txt"), bulk + "marker3-edited\n");
    std::filesystem::remove_all(at("shared"));
  }
}

TEST_F(OtherUsers, AFileSwappedInForTheTemporaryOneIsNeverAnsweredAsWritten) {
  SKIP_UNLESS_ROOT();
  const std::string bulk(1 << 20, 'x');
  // An unnamed temporary file has a name only for the moment before its
  // rename; one named from the start (where the file system has no unnamed
  // ones) is theirs to swap for as long as its content is written.
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
    std::optional<ScopedWithout> named;
    if (!unnamed) named.emplace(TestWithout::kTmpfile);
    // A directory the other user may write in, as a project's group may.
    ASSERT_NO_FATAL_FAILURE(shared_dir("group", 0770));
    auto them = OtherUser::watch(at("group"), OtherUser::Act::kSwap);
    if (!them) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
    int written = 0;
    for (int i = 0; i < 8; ++i) {
      // Each round replaces a file of ours. After a round their swap won,
      // the name holds their file, and the next write (as root) gives its
      // content their ownership: a file of theirs at the name is then the
      // owner's own, which may stand there by right at any moment after.
      ::unlink(at("group/f.txt").c_str());
      put("group/f.txt", "old\n", 0644);
      const std::string content = bulk + "ours " + std::to_string(i) + "\n";
      const std::string out =
          run<FsWriteOperation>({{"path", "group/f.txt"}, {"content", content}, {"overwrite_unread", true}});
      // Their file renamed over the target (or theirs renamed away first,
      // the name empty for a moment): a failure, never a success.
      if (out.starts_with("io_error: ")) {
        EXPECT_TRUE(out.starts_with("io_error: Failed to write " + at("group/f.txt") + ": ")) << out;
        continue;
      }
      ++written;
      const json answer = json::parse(out);
      EXPECT_EQ(answer["variant"], "written");
      // What stands at the name is what was written, and the token is its.
      const std::string now = slurp("group/f.txt");
      EXPECT_TRUE(now == content) << "the file holds " << now.size() << " bytes ending in "
                                  << json(now.substr(now.size() > 8 ? now.size() - 8 : 0)).dump();
      EXPECT_EQ(answer["read_token"], token("group/f.txt"));
    }
    const auto report = them->stop();
    RecordProperty(unnamed ? "written unnamed" : "written named", written);
    RecordProperty(unnamed ? "swapped unnamed" : "swapped named", report.swapped);
    std::filesystem::remove_all(at("group"));
  }
}

// A copy closes its temporary file before the rename. The other user, who
// may write in the directory, renames it away and removes it, and makes a
// file of their own at its name, which may get the inode number it had: a
// copy answered as done holds the copied content, whatever number theirs got.
TEST_F(OtherUsers, ACopyNeverTakesTheirFileForItsOwn) {
  SKIP_UNLESS_ROOT();
  const std::string bulk(1 << 16, 'c');
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
    std::optional<ScopedWithout> named;
    if (!unnamed) named.emplace(TestWithout::kTmpfile);
    ASSERT_NO_FATAL_FAILURE(shared_dir("group", 0770));
    put("src/a.txt", bulk + "a");
    put("src/b.txt", bulk + "b");
    auto them = OtherUser::watch(at("group"), OtherUser::Act::kSwapFreed);
    if (!them) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
    int copied = 0;
    for (int i = 0; i < 400; ++i) {
      SCOPED_TRACE(i);
      // A file, and a tree.
      const std::string out =
          i % 2 == 0 ? run<FsCopyOperationV2>({{"source", "src/a.txt"}, {"destination", "group/a.txt"}})
                     : run<FsCopyOperationV2>({{"source", "src"}, {"destination", "group"}});
      if (out.starts_with("io_error: ")) continue;
      ++copied;
      ASSERT_EQ(lstat_of("group/a.txt").st_uid, 0u) << out;
      ASSERT_EQ(slurp("group/a.txt"), bulk + "a");
    }
    const auto report = them->stop();
    RecordProperty(unnamed ? "copied unnamed" : "copied named", copied);
    RecordProperty(unnamed ? "swapped unnamed" : "swapped named", report.swapped);
    std::filesystem::remove_all(at("group"));
  }
}

// In a directory of their group, the other user renames a file of theirs,
// open to all, over the file being written, while its content is written:
// the new content never takes its mode or owner (whatever the name held
// when it was looked at, or a new file's mode where it held nothing), and a
// write or edit guarded by a token replaces the file the token was for or
// nothing.
TEST_F(OtherUsers, TheirFileRenamedOverTheTargetLendsTheContentNothing) {
  SKIP_UNLESS_ROOT();
  ASSERT_NO_FATAL_FAILURE(shared_dir("group", 02770));
  const std::string bulk(4 << 20, 's');
  struct Row {
    const char* what;
    bool exists;   // the target holds the user's private file first
    bool guarded;  // sent with its token
    std::function<std::string(const std::string& secret, const json& token)> call;
  };
  const auto write = [&](const std::string& secret, json input) {
    input["path"] = "group/f.txt";
    input["content"] = secret;
    return run<FsWriteOperation>(input);
  };
  const auto edit = [&](const std::string& secret, json input) {
    input["path"] = "group/f.txt";
    input["old_string"] = "marker";
    input["new_string"] = secret;
    return run<FsEditReplaceOperationV2>(input);
  };
  const Row rows[] = {
      {"write guarded", true, true,
       [&](auto& secret, auto& t) { return write(secret, {{"expected_read_token", t}}); }},
      {"write unread", true, false, [&](auto& secret, auto&) { return write(secret, {{"overwrite_unread", true}}); }},
      {"write new", false, false, [&](auto& secret, auto&) { return write(secret, json::object()); }},
      {"edit guarded", true, true,
       [&](auto& secret, auto& t) { return edit(secret, {{"expected_read_token", t}}); }},
      {"edit", true, false, [&](auto& secret, auto&) { return edit(secret, json::object()); }},
  };
  // The user keeps their files to themselves.
  ::umask(077);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    int swapped = 0;
    int stale = 0;
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      std::filesystem::remove(at("group/f.txt"));
      if (row.exists) put("group/f.txt", "marker\n", 0600);
      const json before = token("group/f.txt");
      const std::string secret = bulk + " secret " + std::to_string(i);
      // Watching for this call alone: gone before the outcome is looked at.
      auto them = OtherUser::watch(at("group"), OtherUser::Act::kReplace, "f.txt");
      if (!them) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
      const std::string out = row.call(secret, before);
      swapped += them->stop().swapped;
      const struct stat st = lstat_of("group/f.txt");
      const std::string now = slurp("group/f.txt");
      // The secret, wherever it stands, is the user's alone.
      if (now.find(" secret ") != std::string::npos) {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
      }
      if (out.starts_with(R"({"current_token")")) {
        // Theirs took the name before the rename: it stands there untouched.
        EXPECT_TRUE(row.guarded) << out;
        EXPECT_EQ(json::parse(out)["current_token"], token("group/f.txt"));
        EXPECT_EQ(now, "theirs");
        ++stale;
      } else if (out.starts_with("io_error: ")) {
        // Theirs renamed over the target after the rename: not answered as
        // the content written.
        EXPECT_EQ(out, "io_error: Failed to write " + at("group/f.txt") +
                           ": another user's file took the place of the one written");
      } else {
        EXPECT_TRUE(now.find(" secret ") != std::string::npos || now == "theirs") << now.substr(0, 16);
        const json answer = json::parse(out);
        if (now != "theirs") {
          EXPECT_EQ(answer["read_token"], token("group/f.txt"));
        }
      }
    }
    RecordProperty(std::string(row.what) + " swapped", swapped);
    RecordProperty(std::string(row.what) + " stale", stale);
  }
  ::umask(022);
}

// A child that, as the other user, exchanges the names `a` and `b` again
// and again until it is killed.
class Exchanger : public zorv::testing::ChildUntilKilled {
 public:
  Exchanger(const std::string& a, const std::string& b)
      : ChildUntilKilled(true, [&](int ready) {
          if (::write(ready, "r", 1) != 1) return 1;
          for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
        }) {}
};

// In a directory of their group, the other user keeps exchanging a file of
// theirs, open to all, with the user's private file: an append sent with the
// token of the user's file goes into that file or answers as a changed file,
// never into theirs.
TEST_F(OtherUsers, AGuardedAppendGoesIntoTheFileItsTokenIsForOrNowhere) {
  SKIP_UNLESS_ROOT();
  ASSERT_NO_FATAL_FAILURE(shared_dir("group", 0770));
  put("group/f.txt", "", 0600);
  put("group/theirs", "", 0666);
  ASSERT_EQ(::chown(at("group/theirs").c_str(), kOtherUser, kOtherGroup), 0);
  // Each file known by its descriptor, whichever name it has.
  const Fd ours(::open(at("group/f.txt").c_str(), O_RDONLY | O_CLOEXEC));
  const Fd theirs(::open(at("group/theirs").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(ours.valid() && theirs.valid());
  const auto stat_now = [](const Fd& fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd.get(), &st), 0);
    return st;
  };
  std::optional<Exchanger> them(std::in_place, at("group/f.txt"), at("group/theirs"));
  if (!them->started()) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  int appended = 0;
  int stale = 0;
  for (int i = 0; i < 400 && stat_now(theirs).st_size == 0; ++i) {
    // An exchange keeps the time, size and inode the token is made of.
    const json vouched = token_from_stat(stat_now(ours))->value;
    const std::string out = run<FsWriteOperation>(
        {{"path", "group/f.txt"}, {"content", "secret\n"}, {"append", true}, {"expected_read_token", vouched}});
    if (out.starts_with(R"({"current_token")")) {
      ++stale;
    } else {
      ASSERT_EQ(json::parse(out)["variant"], "written") << out;
      ++appended;
    }
  }
  them.reset();
  EXPECT_EQ(stat_now(theirs).st_size, 0);
  EXPECT_EQ(stat_now(ours).st_size, 7 * appended);
  RecordProperty("appended", appended);
  RecordProperty("stale", stale);
}

TEST_F(OtherUsers, TheirLinkInAStickyDirectoryIsNotFollowedTheUsersOwnIs) {
  SKIP_UNLESS_ROOT();
  dir("tmp", 01777);  // as /tmp: anyone writes in it, no one removes another's entries
  dir("home", 0755);
  put("home/existing.txt", "mine\n", 0600);
  put("src.txt", "copied\n");
  const auto write_to = [&](const std::string& link, json input) {
    input["path"] = link;
    input["content"] = "written\n";
    return run<FsWriteOperation>(input);
  };
  struct Row {
    const char* what;
    std::string leads_to;  // what the link names
    std::function<std::string(const std::string& link)> call;
    std::string context;  // of the refusal, and the path it names ("" for the link)
    std::string named;
    std::string file, after;   // a file the call changes when it follows the link, and its content then
  };
  const Row rows[] = {
      {"new", at("home/new.txt"), [&](auto& l) { return write_to(l, json::object()); }, "Failed to write", "",
       "home/new.txt", "written\n"},
      {"edit", at("home/existing.txt"),
       [&](auto& l) {
         return run<FsEditReplaceOperationV2>({{"path", l}, {"old_string", "mine"}, {"new_string", "edited"}});
       },
       "Failed to read", "", "home/existing.txt", "edited\n"},
      {"overwrite", at("home/existing.txt"), [&](auto& l) { return write_to(l, {{"overwrite_unread", true}}); },
       "Failed to write", "", "home/existing.txt", "written\n"},
      {"append", at("home/existing.txt"),
       [&](auto& l) { return write_to(l, {{"append", true}, {"overwrite_unread", true}}); }, "Failed to write", "",
       "home/existing.txt", "written\nwritten\n"},
      {"copy", at("home"), [&](auto& l) { return run<FsCopyOperationV2>({{"source", "src.txt"}, {"destination", l}}); },
       "Failed to copy", at("src.txt"), "home/src.txt", "copied\n"},
      // A final "/" names the directory the link leads to no less.
      {"copy-into", at("home"),
       [&](auto& l) { return run<FsCopyOperationV2>({{"source", "src.txt"}, {"destination", l + "/"}}); },
       "Failed to copy", at("src.txt"), "home/src.txt", "copied\n"},
  };
  for (const bool theirs : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (theirs ? ", their link" : ", the user's own link"));
      const std::string link = std::string("tmp/") + (theirs ? "their-" : "own-") + row.what;
      link_to(row.leads_to, link, theirs ? kOtherUser : ::geteuid());
      const std::string out = row.call(link);
      if (theirs) {
        EXPECT_EQ(out, "io_error: " + row.context + " " + (row.named.empty() ? at(link) : row.named) +
                           ": Permission denied: the symbolic link \"" + at(link) +
                           "\" in a sticky world-writable directory belongs to another user and is not followed");
        EXPECT_EQ(listing("home"), "existing.txt");
        EXPECT_EQ(slurp("home/existing.txt"), "mine\n");
      } else {
        EXPECT_FALSE(out.starts_with("io_error")) << out;
        EXPECT_EQ(slurp(row.file), row.after);
      }
    }
  }
}

// Their link comes and goes at a name in a sticky directory while a file
// is copied there with a final "/": the destination is judged once and the
// directory judged is the one used, so nothing is ever done where their
// link leads, whatever the system's own rule for such links
// (fs.protected_symlinks) says.
TEST_F(OtherUsers, AFinalSlashIsJudgedOnceAndUsedAsJudged) {
  SKIP_UNLESS_ROOT();
  dir("tmp", 01777);
  dir("home", 0755);
  put("src.txt", "copied\n");
  zorv::testing::DirActivity home(at("home"));
  ASSERT_TRUE(home.watching());
  const zorv::testing::FlickeringLink theirs(at("home"), at("tmp/N"));
  if (!theirs.started()) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  const std::string failed = "io_error: Failed to copy " + at("src.txt") + ": ";
  for (int i = 0; i < 300; ++i) {
    const std::string out = run<FsCopyOperationV2>({{"source", "src.txt"}, {"destination", "tmp/N/"}});
    // Their link, not followed; the directory that is not there; or a name
    // judged no link that holds one when it is opened, which is not
    // followed either.
    EXPECT_TRUE(out == failed + "No such file or directory (os error 2)" ||
                out == failed + "Too many levels of symbolic links (os error 40)" ||
                out.starts_with(failed + "Permission denied: the symbolic link "))
        << out;
  }
  EXPECT_EQ(home.seen(), std::vector<std::string>{});
}

TEST_F(OtherUsers, ALinkIsFollowedWhereTheRuleForStickyDirectoriesLetsIt) {
  SKIP_UNLESS_ROOT();
  // The directory's owner's link in it, and any link in a directory that is
  // not sticky (or that not everyone may write in).
  struct Row {
    const char* dir;
    mode_t mode;
    uid_t dir_owner;
  };
  for (const Row row : {Row{"theirs", 01777, kOtherUser}, Row{"open", 0777, 0}, Row{"group", 01770, 0}}) {
    SCOPED_TRACE(row.dir);
    dir(row.dir, row.mode);
    ASSERT_EQ(::chown(at(row.dir).c_str(), row.dir_owner, kOtherGroup), 0);
    ASSERT_EQ(::chmod(at(row.dir).c_str(), row.mode), 0);
    const std::string link = std::string(row.dir) + "/link";
    link_to(at(std::string(row.dir) + "-target.txt"), link, kOtherUser);
    const std::string out = run<FsWriteOperation>({{"path", link}, {"content", "through\n"}});
    EXPECT_TRUE(out.starts_with(R"({"bytes")")) << out;
    EXPECT_EQ(slurp(std::string(row.dir) + "-target.txt"), "through\n");
  }
}

// A child that swaps `a` and `b` (a file and a FIFO) again and again,
// keeping the FIFO's pipe full of `fifo_bytes`, until it is killed.
class Swapper : public zorv::testing::ChildUntilKilled {
 public:
  Swapper(const std::string& a, const std::string& b, std::string_view fifo_bytes)
      : ChildUntilKilled(false, [&](int ready) {
          const int pipe_end = ::open(b.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
          if (pipe_end < 0 || ::write(ready, "r", 1) != 1) return 1;
          for (;;) {
            while (::write(pipe_end, fifo_bytes.data(), fifo_bytes.size()) > 0) {
            }
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
          }
        }) {}
};

TEST_F(OtherUsers, ANameSwappedBetweenAFileAndAFifoIsNeverReadAsTheFile) {
  dir("swap", 0755);
  // Told apart by what is read: the file sniffs as a PDF, the pipe's bytes
  // as plain text.
  put("swap/name", "%PDF-1.7\n");
  ASSERT_EQ(::mkfifo(at("swap/other").c_str(), 0644), 0);
  const json file_token = token("swap/name");  // an exchange leaves the file's time, size and inode
  const Swapper swapper(at("swap/name"), at("swap/other"), "fifo bytes\n");
  ASSERT_TRUE(swapper.started());
  const std::string as_file =
      json({{"byte_capped_at", nullptr}, {"content", "%PDF-1.7"}, {"line_truncated", false}, {"lines", 1},
            {"next_byte_offset", nullptr}, {"path", at("swap/name")}, {"read_token", file_token}, {"start_byte", 0},
            {"start_line", 1}, {"variant", "text"}})
          .dump();
  const std::string as_other = json({{"path", at("swap/name")}, {"variant", "not_a_file"}}).dump();
  const json file_sniff = {{"kind", "text"}, {"mime_guess", "application/pdf"}};
  // Each outcome that is neither, the first of them shown.
  int files = 0;
  int others = 0;
  std::string wrong_read;
  for (int i = 0; i < 2000; ++i) {
    const std::string read = run<FsReadOperationV4>({{"path", "swap/name"}});
    if (read == as_file) {
      ++files;
    } else if (read == as_other) {
      ++others;
    } else if (wrong_read.empty()) {
      wrong_read = read;
    }
  }
  EXPECT_EQ(wrong_read, "");
  std::string wrong_stat;
  for (int i = 0; i < 400 && wrong_stat.empty(); ++i) {
    const std::string out = run<FsStatOperationV3>({{"path", "swap/name"}, {"sniff", true}});
    const json stat = json::parse(out);
    const bool as_file_stat = stat["file_type"] == "file" && stat["read_token"] == file_token &&
                              (stat["sniff"].is_null() || stat["sniff"] == file_sniff);
    const bool as_other_stat = stat["file_type"] == "other" && stat["sniff"].is_null();
    if (!as_file_stat && !as_other_stat) wrong_stat = out;
  }
  EXPECT_EQ(wrong_stat, "");
  RecordProperty("read_as_file", files);
  RecordProperty("not_a_file", others);
}

}  // namespace
}  // namespace zorv::fs
