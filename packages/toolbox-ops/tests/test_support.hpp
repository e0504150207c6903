#pragma once
// What the library's tests share: a scratch directory, a way to run code as
// an unprivileged user (the tests run as root, which passes every permission
// check) and a capture of the log.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "runtime/blocking.hpp"

namespace zorv::testing {

// Built with AddressSanitizer: its allocator copies on every growth and
// keeps what is freed for a while, and every byte touched costs several
// times as much.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// ---------------------------------------------------------------- the user nobody

inline constexpr int kCannotBecomeNobody = 77;
inline constexpr const char* kNoUnprivilegedUser = "cannot become the user nobody (65534) here";

// What a child does when the tests themselves do not run as root: it cannot
// become nobody, but as an ordinary user it meets the same refusals.
enum class IfNotRoot { kGiveUp, kRunAsIs };

namespace detail {

// A child that has become nobody and exits with what `body` returns (or
// kCannotBecomeNobody); -1 when there is none. The child calls nothing but
// the body: the test process has no other threads at this point.
inline pid_t fork_as_nobody(const std::function<int()>& body, IfNotRoot if_not_root) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::geteuid() == 0 || if_not_root == IfNotRoot::kGiveUp) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(kCannotBecomeNobody);
    }
  }
  ::_exit(body());
}

// The exit code of the child; none when it died of a signal.
inline std::optional<int> exit_code_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace detail

// Runs `body` in a child process that has become the user nobody and returns
// the child's exit code: what the body returned, or kCannotBecomeNobody. None
// when the child could not be started or did not exit.
inline std::optional<int> exit_code_as_nobody(const std::function<int()>& body,
                                              IfNotRoot if_not_root = IfNotRoot::kGiveUp) {
  const pid_t pid = detail::fork_as_nobody(body, if_not_root);
  if (pid == -1) return std::nullopt;
  return detail::exit_code_of(pid);
}

// Runs `body` in a child process that has become the user nobody and returns
// what it returned; none when the child could not drop privileges.
inline std::optional<std::string> as_nobody(const std::function<std::string()>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::nullopt;
  const pid_t pid = detail::fork_as_nobody(
      [&] {
        ::close(pipefd[0]);
        const std::string out = body();
        (void)!::write(pipefd[1], out.data(), out.size());
        return 0;
      },
      IfNotRoot::kGiveUp);
  ::close(pipefd[1]);
  std::string out;
  if (pid != -1) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  if (pid == -1 || detail::exit_code_of(pid) != 0) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- descriptors

// Every descriptor the process may open is taken while it lives, but
// `left` of them; the limit is lowered first so that this takes a few, not
// millions.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(size_t left = 0) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 32 + left);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (; left > 0 && !held_.empty(); --left) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsTaken() {
    for (int fd : held_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// ---------------------------------------------------------------- a child at work meanwhile

// A child process that works until this goes, and is then killed: `body`
// writes a byte to the descriptor it is given once it is under way, and
// loops; returning, it ends the child (its value the exit code). As the
// user nobody with `as_nobody`, else as this process's user.
class ChildUntilKilled {
 public:
  ChildUntilKilled(bool as_nobody, const std::function<int(int ready)>& body) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const auto child = [&] { return body(ready[1]); };
    if (as_nobody) {
      pid_ = detail::fork_as_nobody(child, IfNotRoot::kGiveUp);
    } else if ((pid_ = ::fork()) == 0) {
      ::_exit(child());
    }
    ::close(ready[1]);
    char ok = 0;
    started_ = pid_ > 0 && ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
  }
  ~ChildUntilKilled() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ChildUntilKilled(const ChildUntilKilled&) = delete;
  ChildUntilKilled& operator=(const ChildUntilKilled&) = delete;
  // Whether the body got under way.
  bool started() const { return started_; }

 private:
  pid_t pid_ = -1;
  bool started_ = false;
};

// ---------------------------------------------------------------- another user's link

// A child process, as the user nobody, that puts a symbolic link to
// `target` at `link` and removes it again, over and over, until this goes
// (the link may then be left).
class FlickeringLink : public ChildUntilKilled {
 public:
  FlickeringLink(const std::string& target, const std::string& link)
      : ChildUntilKilled(true, [&](int ready) {
          if (::write(ready, "r", 1) != 1) return 1;
          for (;;) {
            ::symlink(target.c_str(), link.c_str());
            ::unlink(link.c_str());
          }
        }) {}
};

// What is done in a directory while this watches it: the names of the
// entries made, moved in, opened or written there ("#<inode>" for a file
// that has no name), in order.
class DirActivity {
 public:
  explicit DirActivity(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_OPEN | IN_MODIFY) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DirActivity() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirActivity(const DirActivity&) = delete;
  DirActivity& operator=(const DirActivity&) = delete;
  bool watching() const { return fd_ >= 0; }

  // Everything seen so far.
  std::vector<std::string> seen() {
    alignas(struct inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof *e + e->len);
        if (e->len > 0) names_.emplace_back(e->name);
      }
    }
    return names_;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> names_;
};

// ---------------------------------------------------------------- a sysfs attribute

// A sysfs attribute readable here, whose size (4096) says nothing of what it
// holds, with what it holds; nothing where none is found.
struct SysfsAttribute {
  std::string path;
  std::string content;
};
inline std::optional<SysfsAttribute> readable_sysfs_attribute() {
  for (const char* path : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
                           "/sys/power/state"}) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    struct stat st {};
    if (in && !content.str().empty() && ::stat(path, &st) == 0 &&
        static_cast<size_t>(st.st_size) != content.str().size()) {
      return SysfsAttribute{path, content.str()};
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- a scratch directory

// A fresh directory under the temporary directory, removed afterwards. Everyone
// may traverse it, so that a body run as nobody reaches what a test prepares.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    // The canonical path, so that results compare with what the tests build.
    root_ = std::filesystem::canonical(templ).string();
    ::chmod(root_.c_str(), 0711);
  }
  void TearDown() override {
    // Undo the permission cases' modes so that everything can be removed.
    namespace sfs = std::filesystem;
    std::error_code ec;
    sfs::permissions(root_, sfs::perms::owner_all, sfs::perm_options::add, ec);
    for (auto it = sfs::recursive_directory_iterator(root_, ec); !ec && it != sfs::end(it); it.increment(ec)) {
      if (!it->is_symlink()) sfs::permissions(it->path(), sfs::perms::owner_all, sfs::perm_options::add, ec);
    }
    sfs::remove_all(root_, ec);
  }

  // Where the relative paths of the helpers lead: the scratch directory
  // itself, unless a fixture works in a subdirectory of it.
  virtual std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes a file, making its missing parent directories; returns its path.
  std::string put(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    const std::string path = at(rel);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }
  void dir(const std::string& rel, mode_t mode = 0755) const {
    std::filesystem::create_directories(at(rel));
    ::chmod(at(rel).c_str(), mode);
  }
  // Leaves a Unix socket file behind (nothing listens on it).
  void socket_file(const std::string& rel) const {
    const std::string path = at(rel);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    const int bound = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(sock);
    ASSERT_EQ(bound, 0) << path;
  }
  std::string slurp(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  struct stat lstat_of(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::lstat(at(rel).c_str(), &st), 0) << rel;
    return st;
  }

  std::string root_;
};

// ---------------------------------------------------------------- the log

// Collects the records logged while it lives, as "LEVEL target message", or
// as "target message" when the level is left out.
struct LogCapture {
  enum class Show { kLevel, kNoLevel };

  explicit LogCapture(Show show = Show::kLevel) {
    log::install(
        [this, show](const log::Record& r) {
          std::string line = std::string(r.target) + " " + std::string(r.message);
          if (show == Show::kLevel) line = std::string(log::level_name(r.level)) + " " + line;
          std::lock_guard lock(mutex);
          lines.push_back(std::move(line));
        },
        [](log::Level, std::string_view) { return true; });
  }
  ~LogCapture() { log::install(nullptr, nullptr); }

  std::mutex mutex;
  std::vector<std::string> lines;
};

// ---------------------------------------------------------------- small stacks

// The stack of a thread under a low stack limit (ulimit -s 256). Under
// AddressSanitizer every frame is several times as large, and so is this:
// still far less than a descent per level of the inputs tested would take.
inline constexpr size_t kSmallThreadStack = (kAddressSanitizer ? 8 : 1) * 256 * 1024;

// `piece` written `n` times over: a deep or long input.
inline std::string repeated(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Runs `body` on a thread of its own whose stack is `bytes` large and waits
// for it: code that calls itself per level of its input overruns such a
// stack long before the input ends. False when no such thread could start.
inline bool on_stack_of(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  const bool sized = ::pthread_attr_setstacksize(&attr, bytes) == 0;
  pthread_t thread;
  const bool made = sized && ::pthread_create(
                                 &thread, &attr,
                                 [](void* p) -> void* {
                                   (*static_cast<const std::function<void()>*>(p))();
                                   return nullptr;
                                 },
                                 const_cast<std::function<void()>*>(&body)) == 0;
  ::pthread_attr_destroy(&attr);
  if (made) ::pthread_join(thread, nullptr);
  return made;
}

// ---------------------------------------------------------------- a pool with no thread

// While it lives, the blocking pool can start no thread (EAGAIN, as under a
// limit on processes) once `after` more pieces of work have come to it: the
// work is refused as a pool with no thread refuses it.
class NoPoolThreads {
 public:
  explicit NoPoolThreads(size_t after = 0) { rt::detail::refuse_blocking_threads(EAGAIN, after); }
  ~NoPoolThreads() { rt::detail::refuse_blocking_threads(0); }
  NoPoolThreads(const NoPoolThreads&) = delete;
  NoPoolThreads& operator=(const NoPoolThreads&) = delete;
};

// Whether `text` is `before` followed by the failure of a task refused so:
// "task N could not start a thread: Resource temporarily unavailable (os
// error 11)".
inline bool names_no_thread(std::string_view text, std::string_view before) {
  constexpr std::string_view kTask = "task ";
  constexpr std::string_view kWhy = " could not start a thread: Resource temporarily unavailable (os error 11)";
  if (!text.starts_with(before)) return false;
  text.remove_prefix(before.size());
  if (!text.starts_with(kTask) || !text.ends_with(kWhy)) return false;
  const std::string_view id = text.substr(kTask.size(), text.size() - kTask.size() - kWhy.size());
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace zorv::testing
