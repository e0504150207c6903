// Another local user who watches the directory a download fills, and opens
// whatever appears in it, gets nothing: neither a stored or fetched file
// nor a sync's bundle is open to them while it fills, whatever the umask.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../test_support.hpp"
#include "test_http_server.hpp"
#include "transfer/blob.hpp"
#include "transfer/sync.hpp"
#include "transfer_support.hpp"

extern char** environ;

namespace zorv::transfer {
namespace {

using httptest::ReceivedRequest;
using httptest::Reply;
using httptest::TestHttpServer;

// Watches directories with inotify as another user and tries to open each
// entry that appears (and, on "probe", each entry there is) for reading
// and for writing, keeping what it opens. One line per regular file
// opened: "opened {r|w} {name} {size}".
constexpr const char* kWatcher = R"PY(
import ctypes, os, select, stat, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
dirs = {}
for d in sys.argv[1:]:
    dirs[libc.inotify_add_watch(fd, os.fsencode(d), 0x100 | 0x80 | 0x2 | 0x4)] = os.fsencode(d)
held = []
def attempt(path):
    for flags, how in ((os.O_RDONLY, 'r'), (os.O_WRONLY, 'w')):
        try:
            f = os.open(path, flags | os.O_NONBLOCK | os.O_NOFOLLOW)
        except OSError:
            continue
        st = os.fstat(f)
        if not stat.S_ISREG(st.st_mode):
            os.close(f)
            continue
        held.append(f)
        print('opened', how, os.fsdecode(os.path.basename(path)), st.st_size, flush=True)
print('ready', flush=True)
while True:
    ready, _, _ = select.select([fd, 0], [], [])
    if fd in ready:
        try:
            buf = os.read(fd, 65536)
        except BlockingIOError:
            buf = b''
        at = 0
        while at < len(buf):
            wd, mask, cookie, size = struct.unpack_from('iIII', buf, at)
            name = buf[at + 16:at + 16 + size].rstrip(b'\0')
            at += 16 + size
            if name:
                attempt(os.path.join(dirs[wd], name))
    if 0 in ready:
        if not sys.stdin.readline():
            break
        for d in dirs.values():
            for name in os.listdir(d):
                attempt(os.path.join(d, name))
        print('probed', flush=True)
)PY";

class OtherUserWatcher {
 public:
  // None, with the reason, when no watcher runs here.
  static std::optional<OtherUserWatcher> start(uid_t uid, const std::vector<std::string>& dirs, std::string& why) {
    if (::access("/usr/bin/setpriv", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
      why = "setpriv or /usr/bin/python3 is missing";
      return std::nullopt;
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      why = "no pipes";
      return std::nullopt;
    }
    const std::string id = std::to_string(uid);
    std::vector<std::string> args = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                     "/usr/bin/python3", "-c", kWatcher};
    args.insert(args.end(), dirs.begin(), dirs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    OtherUserWatcher w;
    const int err = ::posix_spawn(&w.pid_, "/usr/bin/setpriv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    w.to_.reset(in[1]);
    w.from_.reset(out[0]);
    if (err != 0) {
      w.pid_ = -1;
      why = "setpriv could not start";
      return std::nullopt;
    }
    if (!w.line_until([](const std::string& l) { return l == "ready"; })) {
      why = "the watcher did not start as uid " + id;
      return std::nullopt;
    }
    return w;
  }

  OtherUserWatcher(OtherUserWatcher&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), to_(std::move(o.to_)), from_(std::move(o.from_)),
        pending_(std::move(o.pending_)), opened_(std::move(o.opened_)) {}
  ~OtherUserWatcher() {
    to_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Every entry there is now, tried too; then what it has opened so far.
  std::vector<std::string> probe() {
    (void)!::write(to_.get(), "probe\n", 6);
    (void)line_until([](const std::string& l) { return l == "probed"; });
    return opened_;
  }

 private:
  OtherUserWatcher() = default;

  // Reads lines until one that `done` accepts (true), keeping the opened
  // ones, or until the watcher is gone or 20 s have passed.
  bool line_until(const std::function<bool(const std::string&)>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        const std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (line.starts_with("opened ")) opened_.push_back(line);
        if (done(line)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{from_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = ::read(from_.get(), buf, sizeof buf);
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  Fd to_;
  Fd from_;
  std::string pending_;
  std::vector<std::string> opened_;
};

class OtherUserTest : public zorv::testing::ScratchDir {
 protected:
  void SetUp() override {
    ScratchDir::SetUp();
    // Searchable and readable by anyone, as a project directory is.
    ::chmod(root_.c_str(), 0755);
  }

  // Half a body comes, and then nothing more, whatever is asked for; an
  // upload (the sync's manifest) is taken.
  TestHttpServer server_{[](const ReceivedRequest& r) {
    if (r.method == "PUT") return Reply{};
    return Reply{.body = std::string(64 * 1024, 'H'), .announced = 1 << 20};
  }};
};

TEST_F(OtherUserTest, CannotOpenADownloadWhileItFills) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to watch as another user";
  const Url base = *Url::parse(server_.url(""));
  using Download = std::function<std::string(rt::CancellationToken)>;
  const std::pair<const char*, Download> downloads[] = {
      {"a stored or fetched file",
       [&](rt::CancellationToken cancel) {
         auto got = legtest::run(
             fetch_blob(base, "tok", "b1", "got.bin", "n", root_, std::nullopt, cancel, legtest::client()));
         return got ? std::string("fetched") : got.error().message();
       }},
      {"a sync's bundle",
       [&](rt::CancellationToken cancel) {
         auto got = legtest::run(
             run_sync(base, legtest::sync_request(SyncRoleV1::Dest, "dst"), root_, cancel, std::nullopt,
                      legtest::client()));
         return got ? std::string("applied") : got.error().message();
       }},
  };
  // Distinct from any user of the machine, and from other runs.
  const uid_t uid = 43000 + static_cast<uid_t>(::getpid() % 1000);
  for (const mode_t umask : {mode_t{022}, mode_t{0}}) {
    for (const auto& [what, download] : downloads) {
      SCOPED_TRACE(std::string(what) + (umask == 0 ? ", umask 000" : ", umask 022"));
      std::string why;
      auto watcher = OtherUserWatcher::start(uid, {root_}, why);
      if (!watcher) GTEST_SKIP() << why;
      const mode_t before = ::umask(umask);
      rt::CancellationToken cancel;
      auto running = std::async(std::launch::async, download, cancel);
      const bool under_way = legtest::download_under_way(root_);
      const auto opened = watcher->probe();
      cancel.cancel();
      const bool ended = running.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      ::umask(before);
      ASSERT_TRUE(under_way);
      ASSERT_TRUE(ended);
      EXPECT_EQ(opened, std::vector<std::string>{});
      EXPECT_TRUE(running.get().ends_with("was cancelled"));
      EXPECT_EQ(watcher->probe(), std::vector<std::string>{});
      EXPECT_TRUE(std::filesystem::is_empty(root_));
    }
  }
}

// Their link comes and goes at a name in a sticky directory while a sync
// downloads to that name with a final "/": the bundle is made in the
// directory judged, never where their link leads, whatever the system's own
// rule for such links says.
TEST_F(OtherUserTest, ASyncToAFinalSlashDownloadsOnlyWhereItJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string& root = root_;
  ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((root + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(::mkdir((root + "/home").c_str(), 0755), 0);
  // Any whole body: where it is downloaded to is what counts.
  TestHttpServer server{[](const ReceivedRequest& r) {
    if (r.method == "PUT") return Reply{};
    return Reply{.body = "not a bundle"};
  }};
  const Url base = *Url::parse(server.url(""));
  zorv::testing::DirActivity home(root + "/home");
  ASSERT_TRUE(home.watching());
  const zorv::testing::FlickeringLink theirs(root + "/home", root + "/tmp/N");
  if (!theirs.started()) GTEST_SKIP() << zorv::testing::kNoUnprivilegedUser;
  for (int i = 0; i < 60; ++i) {
    auto in = legtest::sync_request(SyncRoleV1::Dest, "tmp/N/");
    in.sync_id = 's' + std::to_string(i);
    auto got = legtest::run(run_sync(base, in, root, {}, std::nullopt, legtest::client()));
    EXPECT_FALSE(got.ok());
    // A directory the sync made there itself, when their link was away.
    std::error_code ec;
    std::filesystem::remove_all(root + "/tmp/N", ec);
  }
  EXPECT_EQ(home.seen(), std::vector<std::string>{});
}

}  // namespace
}  // namespace zorv::transfer
