// fs.write and fs.edit_replace on a file system that takes write(2) into
// its cache and reports a shortage of space only when the file is flushed
// at close, as NFS, SMB and FUSE file systems with the kernel's writeback
// cache do: our own FUSE pass-through (tests/fuse/writeback_fs.cpp) over a
// small tmpfs. Each test works in a child process with a mount namespace of
// its own, so that both mounts go with it however it ends; the child reports
// what it saw, and the test judges it here.
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <thread>

#include "fs/edit_replace.hpp"
#include "fs/write.hpp"
#include "fs_ops_support.hpp"
#include "util/fd.hpp"

namespace zorv::fs {
namespace {

using nlohmann::json;

// The two mounts, as paths in the child's namespace.
struct FullMounts {
  std::string fuse;     // the pass-through, where the operations work
  std::string backing;  // the tmpfs beneath it, where what landed is seen
};

// What a child saw on the mounts, or why it could not mount them.
struct MountRun {
  std::optional<json> seen;
  std::string skip;
  std::string failure;
};

constexpr uint64_t kMiB = 1024 * 1024;

std::string errno_text(int err) { return std::string(std::strerror(err)); }

// The child: mounts the tmpfs and the pass-through over it, runs `body` and
// writes what it returned (or why it could not) to `out`: a kind letter
// ('J' JSON, 'S' skip, 'F' failure), then the text.
[[noreturn]] void full_mount_child(const FullMounts& m, const std::function<json(const FullMounts&)>& body, int out) {
  const auto say = [out](char kind, const std::string& text) {
    (void)write_all(out, std::string(1, kind) + text);
    // The file system's server goes too: this is its parent, whose end
    // kills it.
    ::_exit(0);
  };
#ifndef ZORV_WRITEBACK_FS
  (void)m;
  (void)body;
  say('S', "built without fuse3: no FUSE file system to mount");
#else
  // A child still at work after this long is ended (a mount that stopped
  // answering); the tests take a second or so.
  constexpr unsigned kWatchdogSeconds = 120;
  ::alarm(kWatchdogSeconds);
  if (::unshare(CLONE_NEWNS) != 0) say('S', "cannot make a mount namespace: " + errno_text(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    say('S', "cannot make the mounts private: " + errno_text(errno));
  }
  if (::mount("zorv-full", m.backing.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8m,mode=0755") != 0) {
    say('S', "cannot mount a tmpfs: " + errno_text(errno));
  }
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) say('F', "pipe: " + errno_text(errno));
  const pid_t self = ::getpid();
  const pid_t server = ::fork();
  if (server == -1) say('F', "fork: " + errno_text(errno));
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != self) ::_exit(1);
    // A duplicate is open across the exec.
    const int w = ::fcntl(ready[1], F_DUPFD, 3);
    const std::string w_text = std::to_string(w);
    ::execl(ZORV_WRITEBACK_FS, ZORV_WRITEBACK_FS, m.backing.c_str(), m.fuse.c_str(), w_text.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char answer = 0;
  if (retry_eintr([&] { return ::read(ready[0], &answer, 1); }) != 1) {
    int status = 0;
    ::waitpid(server, &status, 0);
    say('F', "the FUSE file system " ZORV_WRITEBACK_FS " ended before the kernel reached it (wait status " +
                 std::to_string(status) + ")");
  }
  if (answer != 'w') say('S', "the kernel offers FUSE no writeback cache");
  json seen;
  try {
    seen = body(m);
  } catch (const std::exception& e) {
    say('F', e.what());
  }
  ::umount2(m.fuse.c_str(), MNT_DETACH);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  say('J', seen.dump());
#endif
  ::_exit(0);
}

// Runs `body` in a child with the pass-through mounted at `root`/mnt over an
// 8 MiB tmpfs at `root`/backing, both in the child's mount namespace alone.
MountRun on_full_mount(const std::string& root, const std::function<json(const FullMounts&)>& body) {
  {
    const Fd dev(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!dev.valid()) return MountRun{std::nullopt, "cannot open /dev/fuse: " + errno_text(errno), {}};
  }
  const FullMounts m{root + "/mnt", root + "/backing"};
  if (::mkdir(m.fuse.c_str(), 0755) != 0 || ::mkdir(m.backing.c_str(), 0755) != 0) {
    return MountRun{std::nullopt, {}, "mkdir: " + errno_text(errno)};
  }
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return MountRun{std::nullopt, {}, "pipe: " + errno_text(errno)};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    full_mount_child(m, body, out[1]);
  }
  ::close(out[1]);
  std::string said;
  char buf[65536];
  ssize_t n;
  while ((n = retry_eintr([&] { return ::read(out[0], buf, sizeof buf); })) > 0) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  if (child == -1) return MountRun{std::nullopt, {}, "fork: " + errno_text(errno)};
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    return MountRun{std::nullopt, {}, "the child died of signal " + std::to_string(WTERMSIG(status)) +
                                          (WTERMSIG(status) == SIGALRM ? " (the mount stopped answering)" : "")};
  }
  if (said.empty()) return MountRun{std::nullopt, {}, "the child said nothing"};
  const std::string text = said.substr(1);
  if (said[0] == 'S') return MountRun{std::nullopt, text, {}};
  if (said[0] == 'F') return MountRun{std::nullopt, {}, text};
  return MountRun{json::parse(text), {}, {}};
}

// ---------------------------------------------------------------- in the child

// Lines that say what they are and where, so that a piece missing, doubled
// or replaced by zeros shows.
std::string numbered_lines(std::string_view what, uint64_t bytes) {
  std::string out;
  for (uint64_t i = 0; out.size() < bytes; ++i) {
    out += what;
    out += " line ";
    out += std::to_string(i);
    out += '\n';
  }
  return out;
}

std::optional<std::string> file_content(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); })) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

void make_file(const std::string& path, std::string_view content, mode_t mode) {
  const Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) throw std::runtime_error("cannot make " + path + ": " + errno_text(errno));
  if (!write_all(fd.get(), content) || ::fchmod(fd.get(), mode) != 0) {
    throw std::runtime_error("cannot fill " + path + ": " + errno_text(errno));
  }
}

// Leaves `bytes` free on the tmpfs `dir`, the rest held by its file
// "ballast"; none of it left when `bytes` is none.
void leave_free(const std::string& dir, std::optional<uint64_t> bytes) {
  const std::string ballast = dir + "/ballast";
  ::unlink(ballast.c_str());
  if (!bytes) return;
  struct statvfs sv {};
  if (::statvfs(dir.c_str(), &sv) != 0) throw std::runtime_error("statvfs: " + errno_text(errno));
  const uint64_t free = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  if (free <= *bytes) throw std::runtime_error("the tmpfs has only " + std::to_string(free) + " bytes free");
  const Fd fd(::open(ballast.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid() || ::fallocate(fd.get(), 0, 0, static_cast<off_t>(free - *bytes)) != 0) {
    throw std::runtime_error("cannot fill the tmpfs: " + errno_text(errno));
  }
}

// The entries of `dir` but the ballast and `keep`.
json others_in(const std::string& dir, const std::string& keep) {
  json out = json::array();
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "ballast" && name != keep) out.push_back(name);
  }
  return out;
}

// ---------------------------------------------------------------- the cases

enum class Writer { kNew, kReplace, kAppend, kEdit };

struct ShortCase {
  const char* what;
  Writer writer;
  mode_t umask;
};

constexpr uint64_t kTextBytes = 3 * kMiB;
constexpr uint64_t kOldBytes = 64 * 1024;
constexpr uint64_t kLinesBeforeMarker = 1000;
constexpr uint64_t kFreeWhenShort = 1 * kMiB;
constexpr mode_t kOldMode = 0640;

// What the file holds before the operation (nothing for a new one): an edit
// replaces the line "MARKER".
std::string old_content(Writer writer) {
  if (writer == Writer::kNew) return {};
  if (writer != Writer::kEdit) return numbered_lines("old", kOldBytes);
  std::string before;
  for (uint64_t i = 0; i < kLinesBeforeMarker; ++i) before += "old line " + std::to_string(i) + "\n";
  return before + "MARKER\n" + numbered_lines("old tail", kOldBytes);
}

const std::string& new_text() {
  static const std::string text = numbered_lines("new", kTextBytes);
  return text;
}

// What the file holds once the operation has landed whole.
std::string landed_content(Writer writer) {
  const std::string old = old_content(writer);
  switch (writer) {
    case Writer::kNew:
    case Writer::kReplace:
      return new_text();
    case Writer::kAppend:
      return old + new_text();
    case Writer::kEdit: {
      const size_t at = old.find("MARKER");
      return old.substr(0, at) + new_text() + old.substr(at + 6);
    }
  }
  return {};
}

// What the backing file holds, in the words the test judges.
std::string backing_holds(const std::optional<std::string>& file, Writer writer) {
  if (!file) return "nothing";
  const std::string old = old_content(writer);
  if (writer != Writer::kNew && *file == old) return "the old content";
  if (*file == landed_content(writer)) return "the whole new content";
  if (writer == Writer::kAppend && file->starts_with(old)) {
    const std::string_view rest = std::string_view(*file).substr(old.size());
    if (new_text().starts_with(rest)) return "the old content and part of the text";
    // The kernel places an append at the end it knows, which a failed
    // flush before left beyond the end that landed: zeros in between.
    if (rest.ends_with(new_text())) return "the old content, then the whole text at its end";
  }
  const std::string want = landed_content(writer);
  size_t same = 0;
  while (same < file->size() && same < want.size() && (*file)[same] == want[same]) ++same;
  return "something else: " + std::to_string(file->size()) + " bytes, the first " + std::to_string(same) +
         " as they should be";
}

std::string case_file(size_t index) { return 'f' + std::to_string(index) + ".txt"; }

// One call of the operation on the file, as an agent makes it after
// reading the file (its token, where it exists), and what it left.
json attempt_on_mount(const FullMounts& m, const ShortCase& c, const std::string& name) {
  json input = {{"path", name}};
  if (auto token = mint_read_token(m.fuse + "/" + name)) input["expected_read_token"] = token->value;
  std::string answer;
  if (c.writer == Writer::kEdit) {
    input["old_string"] = "MARKER";
    input["new_string"] = new_text();
    answer = testing::call<FsEditReplaceOperationV2>(input, m.fuse);
  } else {
    input["content"] = new_text();
    input["append"] = c.writer == Writer::kAppend;
    answer = testing::call<FsWriteOperation>(input, m.fuse);
  }
  json seen = {{"answer", answer},
               {"holds", backing_holds(file_content(m.backing + "/" + name), c.writer)},
               {"others", others_in(m.backing, name)}};
  struct stat st {};
  if (::stat((m.backing + "/" + name).c_str(), &st) == 0) seen["mode"] = st.st_mode & 07777;
  if (auto token = mint_read_token(m.fuse + "/" + name)) seen["token_now"] = token->value;
  return seen;
}

// The case with 1 MiB free, then again once there is room.
json short_then_room(const FullMounts& m, const ShortCase& c, const std::string& name) {
  ::umask(c.umask);
  if (c.writer != Writer::kNew) make_file(m.backing + "/" + name, old_content(c.writer), kOldMode);
  leave_free(m.backing, kFreeWhenShort);
  json seen;
  seen["short"] = attempt_on_mount(m, c, name);
  leave_free(m.backing, std::nullopt);
  seen["room"] = attempt_on_mount(m, c, name);
  // Room for the next case.
  ::unlink((m.fuse + "/" + name).c_str());
  return seen;
}

class FullAtClose : public zorv::testing::ScratchDir {};

// The ground the other test stands on: on this mount write(2) takes more
// than there is room for, and only the close says so.
TEST_F(FullAtClose, TheFileSystemReportsTheShortageOnlyAtClose) {
  const auto run = on_full_mount(root_, [](const FullMounts& m) {
    leave_free(m.backing, kFreeWhenShort);
    Fd fd(::open((m.fuse + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) throw std::runtime_error("cannot make a file on the mount: " + errno_text(errno));
    const auto wrote = write_all(fd.get(), new_text());
    const int closed = fd.close();
    return json{{"write", wrote ? std::string("done") : wrote.error().to_string()},
                {"close", closed == 0 ? std::string("done") : errno_text(closed)}};
  });
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_TRUE(run.seen) << run.failure;
  EXPECT_EQ(run.seen->value("write", ""), "done");
  EXPECT_EQ(run.seen->value("close", ""), errno_text(ENOSPC));
}

// The flush of a close tells whoever looks first: another process that
// closes the same file (a reader, an indexer) is told of the shortage, and
// the writer's own close then says nothing. The open file's own record
// still has it: the checked close asks for it, and an append that another
// close raced is still answered as failed.
TEST_F(FullAtClose, AShortageAnotherCloseWasToldOfFirstIsStillReported) {
  constexpr int kRacedAppends = 5;
  const auto run = on_full_mount(root_, [](const FullMounts& m) {
    leave_free(m.backing, kFreeWhenShort);
    const std::string path = m.fuse + "/probe";
    json seen;
    {
      Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      const Fd held(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
      if (!fd.valid() || !held.valid()) throw std::runtime_error("cannot make a file on the mount: " + errno_text(errno));
      (void)write_all(fd.get(), new_text());
      Fd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      const int other_closed = other.close();
      const int closed = close_checked(fd, held.get());
      seen["other"] = other_closed == 0 ? std::string("done") : errno_text(other_closed);
      seen["checked"] = closed == 0 ? std::string("done") : errno_text(closed);
    }
    ::unlink(path.c_str());
    // Appends while a reader of the file closes duplicates of its
    // descriptor as fast as it can.
    const ShortCase append{"append", Writer::kAppend, 022};
    seen["appends"] = json::array();
    for (int i = 0; i < kRacedAppends; ++i) {
      const std::string name = "raced" + std::to_string(i) + ".txt";
      make_file(m.backing + "/" + name, old_content(Writer::kAppend), kOldMode);
      std::atomic<bool> done{false};
      std::thread reader([&] {
        const Fd r(::open((m.fuse + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
        while (!done.load()) Fd(::fcntl(r.get(), F_DUPFD_CLOEXEC, 0)).close();
      });
      seen["appends"].push_back(attempt_on_mount(m, append, name)["answer"]);
      done = true;
      reader.join();
      ::unlink((m.fuse + "/" + name).c_str());
    }
    // A failure of an earlier writer that nobody asked the record for is
    // not the next append's, once there is room.
    const std::string earlier = "earlier.txt";
    make_file(m.backing + "/" + earlier, old_content(Writer::kAppend), kOldMode);
    {
      Fd fd(::open((m.fuse + "/" + earlier).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      (void)write_all(fd.get(), new_text());
      const int closed = fd.close();
      seen["earlier"] = closed == 0 ? std::string("done") : errno_text(closed);
    }
    leave_free(m.backing, std::nullopt);
    seen["after"] = attempt_on_mount(m, append, earlier)["answer"];
    return seen;
  });
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_TRUE(run.seen) << run.failure;
  EXPECT_EQ(run.seen->value("other", ""), errno_text(ENOSPC)) << "the other close was not told first";
  EXPECT_EQ(run.seen->value("checked", ""), errno_text(ENOSPC));
  for (const auto& answer : (*run.seen)["appends"]) {
    EXPECT_TRUE(answer.get<std::string>().starts_with("io_error: Failed to write ")) << answer;
  }
  EXPECT_EQ(run.seen->value("earlier", ""), errno_text(ENOSPC));
  const json after = json::parse(run.seen->value("after", "null"), nullptr, false);
  EXPECT_EQ(after.is_object() ? after.value("variant", "") : "", "written") << run.seen->value("after", "");
}

TEST_F(FullAtClose, AWriteOrEditAnswersSuccessOnlyForContentThatLanded) {
  const ShortCase cases[] = {
      {"fs.write of a new file, umask 077", Writer::kNew, 077},
      {"fs.write of a new file, umask 022", Writer::kNew, 022},
      {"fs.write replacing a file, umask 077", Writer::kReplace, 077},
      {"fs.write replacing a file, umask 022", Writer::kReplace, 022},
      {"fs.write appending, umask 077", Writer::kAppend, 077},
      {"fs.write appending, umask 022", Writer::kAppend, 022},
      {"fs.edit_replace, umask 077", Writer::kEdit, 077},
      {"fs.edit_replace, umask 022", Writer::kEdit, 022},
  };
  const auto run = on_full_mount(root_, [&](const FullMounts& m) {
    json seen = json::array();
    for (size_t i = 0; i < std::size(cases); ++i) seen.push_back(short_then_room(m, cases[i], case_file(i)));
    return seen;
  });
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_TRUE(run.seen) << run.failure;
  ASSERT_EQ(run.seen->size(), std::size(cases));

  const std::string mnt = root_ + "/mnt";
  const auto esc = [](const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const ShortCase& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = case_file(i);
    const json& at_short = (*run.seen)[i]["short"];
    const json& at_room = (*run.seen)[i]["room"];

    // The content did not fit: a failure named as a failed write is, with
    // the temporary file's path where one was written.
    const std::string temp_part =
        c.writer == Writer::kAppend ? "" : R"( at path ")" + esc(mnt) + R"(/\.tmp[A-Za-z0-9]{6}")";
    const std::regex failed("io_error: Failed to write " + esc(mnt + "/" + name) +
                            esc(": " + errno_text(ENOSPC) + " (os error 28)") + temp_part);
    const std::string answer = at_short.value("answer", "");
    EXPECT_TRUE(std::regex_match(answer, failed)) << answer.substr(0, 400);
    const std::string was = at_short.value("holds", "");
    switch (c.writer) {
      case Writer::kNew:
        EXPECT_EQ(was, "nothing");
        EXPECT_FALSE(at_short.contains("mode"));
        break;
      case Writer::kReplace:
      case Writer::kEdit:
        EXPECT_EQ(was, "the old content");
        EXPECT_EQ(at_short.value("mode", 0u), kOldMode);
        break;
      case Writer::kAppend:
        // A failed append may leave part of its text.
        EXPECT_TRUE(was == "the old content" || was == "the old content and part of the text") << was;
        EXPECT_EQ(at_short.value("mode", 0u), kOldMode);
        break;
    }
    EXPECT_EQ(at_short["others"], json::array());

    // Once there is room, the same call lands whole, and its token is the
    // file's as a read would give it now.
    json expected;
    if (c.writer == Writer::kEdit) {
      expected = {{"variant", "replaced"},
                  {"path", mnt + "/" + name},
                  {"start_line", kLinesBeforeMarker + 1},
                  {"replacements", 1},
                  {"read_token", at_room.value("token_now", "")}};
    } else {
      expected = {{"variant", "written"},
                  {"path", mnt + "/" + name},
                  {"bytes", new_text().size()},
                  {"lines", count_lines(new_text())},
                  {"read_token", at_room.value("token_now", "")}};
    }
    EXPECT_EQ(at_room.value("answer", ""), expected.dump());
    const std::string is = at_room.value("holds", "");
    if (c.writer == Writer::kAppend) {
      EXPECT_TRUE(is == "the whole new content" || is == "the old content, then the whole text at its end") << is;
    } else {
      EXPECT_EQ(is, "the whole new content");
    }
    EXPECT_EQ(at_room.value("mode", 0u), c.writer == Writer::kNew ? 0666 & ~c.umask : kOldMode);
    EXPECT_EQ(at_room["others"], json::array());
  }
}

}  // namespace
}  // namespace zorv::fs
