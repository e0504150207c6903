#include "fs/dir_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/file_copy.hpp"
#include "platform/rename_noreplace.hpp"
#include "platform/umask.hpp"

namespace zorv::fs {
namespace {

// Set once the kernel has said it has no openat2 (and by ScopedNoOpenat2).
std::atomic<bool> g_no_openat2{false};

IoError last_error() { return IoError::from_errno(errno); }

bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// openat of one name, never through a link: a link there is ELOOP whatever
// the flags (O_DIRECTORY alone would call it ENOTDIR, and O_PATH would open
// the link itself).
int open_name(int dir, const char* name, int flags, mode_t mode) {
  const int fd = retry_eintr([&] { return ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode); });
  if (fd >= 0) {
    if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) {
      struct stat st {};
      if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        ::close(fd);
        errno = ELOOP;
        return -1;
      }
    }
    return fd;
  }
  if (errno == ENOTDIR && is_link_at(dir, name)) errno = ELOOP;
  return -1;
}

// The names of a relative path: empty and "." pieces dropped; ".." and a
// leading "/" are EXDEV, as RESOLVE_BENEATH has them.
Result<std::vector<std::string_view>, IoError> names_of(std::string_view rel) {
  if (has_nul(rel)) return Err(IoError::nul_in_path());
  if (!rel.empty() && rel[0] == '/') return Err(IoError::from_errno(EXDEV));
  std::vector<std::string_view> names;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string_view piece = rel.substr(i, j - i);
    if (piece == "..") return Err(IoError::from_errno(EXDEV));
    if (!piece.empty() && piece != ".") names.push_back(piece);
    i = j + 1;
  }
  return names;
}

// `rel` beneath `dir`, with `flags` (O_NOFOLLOW and O_CLOEXEC added).
Result<Fd, IoError> open_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
  auto names = names_of(rel);
  if (!names) return Err(std::move(names).error());
  if (names->size() <= 1) {
    const std::string name = names->empty() ? std::string(".") : std::string(names->front());
    const int fd = open_name(dir, name.c_str(), flags, mode);
    if (fd < 0) return Err(last_error());
    return Fd(fd);
  }
  const std::string text(rel);
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = retry_eintr([&] { return ::syscall(SYS_openat2, dir, text.c_str(), &how, sizeof how); });
    if (fd >= 0) return Fd(static_cast<int>(fd));
    const int err = errno;
    if (err == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
    // EAGAIN: a rename elsewhere on the file system raced the lookup; EPERM:
    // a sandbox that refuses the call; ENAMETOOLONG: longer than one lookup
    // takes. The walk below has none of these limits.
    if (err != ENOSYS && err != EAGAIN && err != EPERM && err != ENAMETOOLONG) return Err(IoError::from_errno(err));
  }
  Fd at;
  int cur = dir;
  for (size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string name((*names)[i]);
    const int fd = open_name(cur, name.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return Err(last_error());
    at.reset(fd);
    cur = fd;
  }
  const std::string last(names->back());
  const int fd = open_name(cur, last.c_str(), flags, mode);
  if (fd < 0) return Err(last_error());
  return Fd(fd);
}

// ---------------------------------------------------------------- tree removal

// Removes a tree through the descriptors of its directories: every entry
// is unlinked from the directory that holds it, and every directory is
// entered with O_NOFOLLOW, so a directory swapped for a link while the
// removal runs is removed as a link and nothing outside is reached.
class TreeRemover {
 public:
  Result<Unit, IoError> run(int parent, const std::string& name) {
    const int root = retry_eintr(
        [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (root < 0) return Err(last_error());
    auto chain = DirChain::start(Fd(root));
    if (!chain) return Err(std::move(chain).error());
    chain_.emplace(std::move(chain).value());
    levels_.emplace_back();

    while (!levels_.empty()) {
      auto e = levels_.back().reader.next(chain_->top());
      if (!e) return Err(std::move(e).error());
      if (!*e) {
        if (levels_.size() == 1) return unit_or_errno(::unlinkat(parent, name.c_str(), AT_REMOVEDIR));
        if (auto done = finish_level(); !done) return done;
        continue;
      }
      if (auto r = remove_entry((*e)->name, (*e)->type); !r) return r;
    }
    return Unit{};
  }

 private:
  struct Level {
    DirReader reader;
    std::string name;  // within the level above
  };

  Result<Unit, IoError> remove_entry(const std::string& name, unsigned char type) {
    const int at = chain_->top();
    if (type != DT_DIR && type != DT_UNKNOWN) {
      if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return Unit{};
      // Turned into a directory since it was listed: descend after all.
      if (errno != EISDIR) return Err(last_error());
    }
    const int fd =
        retry_eintr([&] { return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT) return Unit{};
      // Not a directory (the listing did not say), or a symbolic link,
      // possibly one swapped in since the listing: removed as it is.
      if (err == ENOTDIR || err == ELOOP) {
        if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) return Unit{};
        return Err(last_error());
      }
      return Err(IoError::from_errno(err));
    }
    if (auto pushed = chain_->push(Fd(fd)); !pushed) return pushed;
    levels_.push_back(Level{DirReader(), name});
    return Unit{};
  }

  // The top level is empty: remove it from the level above, whose listing
  // starts again from its beginning when the chain had to reopen it.
  Result<Unit, IoError> finish_level() {
    const std::string done = std::move(levels_.back().name);
    levels_.pop_back();
    auto reopened = chain_->pop();
    if (!reopened) return Err(std::move(reopened).error());
    if (*reopened) levels_.back().reader = DirReader();
    if (::unlinkat(chain_->top(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Err(last_error());
    return Unit{};
  }

  std::optional<DirChain> chain_;
  std::vector<Level> levels_;  // level i lists the chain's level i
};

}  // namespace

Result<Fd, IoError> open_file_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
  return open_beneath(dir, rel, flags, mode);
}

// ---------------------------------------------------------------- DirHandle

Result<DirHandle, IoError> DirHandle::open(const std::string& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  const int fd = retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Err(last_error());
  return DirHandle(Fd(fd), path);
}

DirHandle DirHandle::current() {
  DirHandle h;
  h.current_ = true;
  return h;
}

int DirHandle::fd() const { return current_ ? AT_FDCWD : fd_.get(); }

std::string DirHandle::path_of(std::string_view name) const {
  if (current_) return std::string(name);
  return join(path_, name);
}

Result<DirHandle, IoError> DirHandle::duplicate() const {
  if (current_) return current();
  const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Err(last_error());
  return DirHandle(Fd(fd), path_);
}

Result<DirHandle, IoError> DirHandle::follow_dir(std::string_view rel) const {
  const std::string r(rel);
  if (has_nul(r)) return Err(IoError::nul_in_path());
  const int fd = retry_eintr([&] { return ::openat(this->fd(), r.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Err(last_error());
  return DirHandle(Fd(fd), path_of(r));
}

Result<DirHandle, IoError> DirHandle::dir(std::string_view rel) const {
  auto fd = open_beneath(this->fd(), rel, O_PATH | O_DIRECTORY, 0);
  if (!fd) return Err(std::move(fd).error());
  return DirHandle(std::move(fd).value(), path_of(rel));
}

Result<Fd, IoError> DirHandle::open_file(std::string_view rel, int flags, mode_t mode) const {
  if (!current_) return open_beneath(fd_.get(), rel, flags, mode);
  const std::string path(rel);
  if (has_nul(path)) return Err(IoError::nul_in_path());
  const int fd = open_name(AT_FDCWD, path.c_str(), flags, mode);
  if (fd < 0) return Err(last_error());
  return Fd(fd);
}

Result<struct stat, IoError> DirHandle::stat(std::string_view name, Follow follow) const {
  const std::string n(name);
  if (has_nul(n)) return Err(IoError::nul_in_path());
  struct stat st {};
  const int flags = follow == Follow::kYes ? 0 : AT_SYMLINK_NOFOLLOW;
  if (retry_eintr([&] { return ::fstatat(fd(), n.c_str(), &st, flags); }) != 0) return Err(last_error());
  return st;
}

Result<Unit, IoError> DirHandle::make_dir(std::string_view name, mode_t mode) const {
  const std::string n(name);
  if (has_nul(n)) return Err(IoError::nul_in_path());
  return unit_or_errno(::mkdirat(fd(), n.c_str(), mode));
}

Result<Unit, IoError> DirHandle::unlink(std::string_view name) const {
  const std::string n(name);
  if (has_nul(n)) return Err(IoError::nul_in_path());
  return unit_or_errno(::unlinkat(fd(), n.c_str(), 0));
}

Result<Unit, IoError> DirHandle::remove_dir(std::string_view name) const {
  const std::string n(name);
  if (has_nul(n)) return Err(IoError::nul_in_path());
  return unit_or_errno(::unlinkat(fd(), n.c_str(), AT_REMOVEDIR));
}

namespace {

// The target of the link `name` in the directory open at `dir` ("" for a
// link open itself at `dir`).
Result<std::string, IoError> read_link_at(int dir, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t got = ::readlinkat(dir, name, buf.data(), buf.size());
    if (got == -1) return Err(last_error());
    if (static_cast<size_t>(got) < buf.size()) {
      buf.resize(static_cast<size_t>(got));
      return buf;
    }
    // Possibly cut short: try again with more room.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

namespace {

// A link its owner planted in a directory anyone may write in, with the
// sticky bit that keeps them from removing each other's entries, is
// followed only by that owner or for the directory's owner.
bool may_follow(const struct stat& dir, const struct stat& link) {
  constexpr mode_t kSharedSticky = S_ISVTX | S_IWOTH;
  if ((dir.st_mode & kSharedSticky) != kSharedSticky) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

}  // namespace

Result<std::optional<std::string>, IoError> DirHandle::follow_link(std::string_view name) const {
  using Target = std::optional<std::string>;
  const std::string n(name);
  if (has_nul(n)) return Target();
  struct stat own {};
  if (::fstatat(fd(), n.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(own.st_mode)) return Target();
  struct stat dir_st {};
  if (::fstatat(fd(), current_ ? "." : "", &dir_st, current_ ? 0 : AT_EMPTY_PATH) != 0) return Err(last_error());
  // The link that is judged is the link that is read: opened itself, not
  // looked up again by name.
  const Fd link(retry_eintr([&] { return ::openat(fd(), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
  if (!link.valid()) return Target();
  if (::fstat(link.get(), &own) != 0) return Err(last_error());
  if (!S_ISLNK(own.st_mode)) return Target();
  if (!may_follow(dir_st, own)) {
    std::string why = "Permission denied: the symbolic link " + debug_path(path_of(n));
    why += " in a sticky world-writable directory belongs to another user and is not followed";
    return Err(IoError::custom(IoErrorKind::PermissionDenied, std::move(why)));
  }
  auto target = read_link_at(link.get(), "");
  if (!target) return Err(std::move(target).error());
  return Target(std::move(target).value());
}

Result<Unit, IoError> DirHandle::rename(std::string_view from, const DirHandle& to_dir, std::string_view to) const {
  const std::string f(from);
  const std::string t(to);
  if (has_nul(f) || has_nul(t)) return Err(IoError::nul_in_path());
  return unit_or_errno(::renameat(fd(), f.c_str(), to_dir.fd(), t.c_str()));
}

Result<Unit, IoError> DirHandle::rename_noreplace(std::string_view from, const DirHandle& to_dir,
                                                  std::string_view to) const {
  const std::string f(from);
  const std::string t(to);
  if (has_nul(f) || has_nul(t)) return Err(IoError::nul_in_path());
  if (int err = platform::rename_noreplace_at(fd(), f.c_str(), to_dir.fd(), t.c_str()); err != 0) {
    return Err(IoError::from_errno(err));
  }
  return Unit{};
}

Result<Unit, IoError> DirHandle::remove_tree(std::string_view name) const {
  const std::string n(name);
  if (has_nul(n)) return Err(IoError::nul_in_path());
  return TreeRemover().run(fd(), n);
}

// ---------------------------------------------------------------- Place

bool Place::ends_in_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

Result<Place, IoError> Place::of(const std::string& path) {
  if (!ends_in_name(path)) return Place{DirHandle::current(), path};
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos) {
    // A bare name: the current directory, shown without a "./".
    auto here = DirHandle::open(".");
    if (!here) return Err(std::move(here).error());
    here->path_.clear();
    return Place{std::move(here).value(), std::move(name)};
  }
  auto dir = DirHandle::open(slash == 0 ? std::string("/") : path.substr(0, slash));
  if (!dir) return Err(std::move(dir).error());
  return Place{std::move(dir).value(), std::move(name)};
}

// ---------------------------------------------------------------- create_dir_all_at

Result<DirHandle, IoError> create_dir_all_at(const std::string& path, bool* made_last) {
  if (made_last != nullptr) *made_last = false;
  if (path.empty()) return DirHandle::open(".");
  // Up from `path` to the first level that exists (or that mkdir makes),
  // as create_dir_all goes: only ENOENT sends it a level up.
  // A level this call makes is never looked up by path again: it is
  // entered from the level above, so one swapped for a link meanwhile is
  // refused rather than followed.
  std::vector<std::string> below;  // names to make or enter, innermost first
  std::string cur = path;
  for (;;) {
    auto made = mkdir_path(cur, 0777);
    if (!made) {
      if (made.error().kind() != IoErrorKind::NotFound) {
        if (auto st = stat_path(cur); st && S_ISDIR(st->st_mode)) break;
        return Err(std::move(made).error());
      }
    }
    auto up = parent(cur);
    if (!up) return Err(IoError::custom(IoErrorKind::Other, "failed to create whole tree"));
    below.emplace_back(components(cur).back().text);
    cur = up->empty() ? std::string(".") : std::move(*up);
  }
  auto dir = DirHandle::open(cur);
  if (!dir) return Err(std::move(dir).error());
  DirHandle at = std::move(dir).value();
  for (auto it = below.rbegin(); it != below.rend(); ++it) {
    if (auto made = at.make_dir(*it); !made && made.error().kind() != IoErrorKind::AlreadyExists) {
      return Err(std::move(made).error());
    }
    // Entered through the level above, never through a link.
    const int fd = open_name(at.fd(), it->c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return Err(last_error());
    at = DirHandle(Fd(fd), at.path_of(*it));
  }
  if (made_last != nullptr) *made_last = !below.empty();
  return at;
}

// ---------------------------------------------------------------- TempFile

namespace {

// Set by ScopedNoTmpfile.
std::atomic<bool> g_no_tmpfile{false};

// What a named temporary file is made with: only its owner may open it.
constexpr mode_t kPrivateBits = 0600;

int create_exclusive(int dir_fd, const std::string& name, mode_t mode) {
  return retry_eintr([&] {
    return ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & kPrivateBits);
  });
}

// What `mode` becomes less the umask, as the kernel would have made the
// file. The mask is read as the kernel reports it; without /proc, from an
// unnamed file made for the purpose. None when neither can say: the file
// then keeps its private bits rather than take a guess.
std::optional<mode_t> less_umask(int dir_fd, mode_t mode) {
  if (auto mask = platform::current_umask()) return mode & ~*mask & 07777;
  const Fd probe(retry_eintr([&] { return ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode & 0777); }));
  struct stat st {};
  if (!probe.valid() || ::fstat(probe.get(), &st) != 0) return std::nullopt;
  return (st.st_mode & 0777) | (mode & 07000);
}

}  // namespace

Result<Unit, IoError> keep_owner_and_mode(int fd, const struct stat& old) {
  auto made = fstat_fd(fd);
  if (!made) return Err(std::move(made).error());
  // Where the program may not give the file away (not root, or not a group
  // it belongs to), it stays the program's, and carried_mode() then drops
  // the set-id bits.
  if ((made->st_uid != old.st_uid || made->st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) == 0) {
    made = fstat_fd(fd);
    if (!made) return Err(std::move(made).error());
  }
  // After the owner: a change of owner clears the set-id bits.
  return fchmod_fd(fd, platform::carried_mode(old, *made));
}

Result<TempFile, IoError> TempFile::adopt_created(int dir_fd, const std::string& dir_text, std::string name, int fd,
                                                  mode_t mode) {
  TempFile t;
  t.fd_.reset(fd);
  t.name_ = std::move(name);
  t.dir_path_ = dir_text;
  t.live_ = !t.name_.empty();
  // Its own descriptor of the directory: the TempFile may outlive the
  // caller's.
  const int dfd = dir_fd == AT_FDCWD ? ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                     : ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dfd < 0) {
    const int err = errno;
    if (t.live_) ::unlinkat(dir_fd, t.name_.c_str(), 0);
    t.live_ = false;
    return Err(IoError::from_errno(err));
  }
  t.dir_.reset(dfd);
  auto st = fstat_fd(fd);
  if (!st) return Err(std::move(st).error());
  t.written_ = *st;
  t.made_bits_ = st->st_mode & 07777;
  // Made private under a name: what it was made for comes once its content
  // is in.
  if (t.live_ && (mode & ~kPrivateBits & 07777) != 0) {
    if (auto wanted = less_umask(dir_fd, mode); wanted && *wanted != t.made_bits_) t.pending_bits_ = *wanted;
  }
  return t;
}

Result<TempFile, IoError> TempFile::create(const DirHandle& dir, const std::function<std::string()>& make_name,
                                           int attempts, mode_t mode, std::string* tried) {
  return create_in(dir.fd(), dir.path(), make_name, attempts, mode, tried);
}

Result<TempFile, IoError> TempFile::create_exact(const DirHandle& dir, std::string name, mode_t mode) {
  if (has_nul(name)) return Err(IoError::nul_in_path());
  const int fd = create_exclusive(dir.fd(), name, mode);
  if (fd < 0) return Err(last_error());
  return adopt_created(dir.fd(), dir.path(), std::move(name), fd, mode);
}

Result<TempFile, IoError> TempFile::create_in(int dir_fd, const std::string& dir_text,
                                              const std::function<std::string()>& make_name, int attempts,
                                              mode_t mode, std::string* tried) {
  for (int i = 0; i < attempts; ++i) {
    std::string name = make_name();
    if (tried != nullptr) *tried = join(dir_text, name);
    if (has_nul(name)) return Err(IoError::nul_in_path());
    const int fd = create_exclusive(dir_fd, name, mode);
    if (fd >= 0) return adopt_created(dir_fd, dir_text, std::move(name), fd, mode);
    if (errno != EEXIST) return Err(last_error());
  }
  if (tried != nullptr) tried->clear();
  return Err(IoError::custom(IoErrorKind::AlreadyExists, "too many temporary files exist").at_path(dir_text));
}

Result<TempFile, IoError> TempFile::create_unnamed(int dir_fd, const std::string& dir_text,
                                                   std::function<std::string()> make_name, int attempts,
                                                   mode_t mode, std::string* tried) {
  static const bool proc_links = ::access("/proc/self/fd", X_OK) == 0;
  if (proc_links && !g_no_tmpfile.load()) {
    const int fd = retry_eintr([&] { return ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode); });
    if (fd >= 0) {
      auto t = adopt_created(dir_fd, dir_text, {}, fd, mode);
      if (!t) return t;
      t->make_name_ = std::move(make_name);
      t->attempts_ = attempts;
      return t;
    }
    // Whatever the reason (no O_TMPFILE here, or a real failure), a named
    // file is tried, and its failure is the one reported.
  }
  return create_in(dir_fd, dir_text, make_name, attempts, mode, tried);
}

Fd TempFile::release_fd() {
  const int dup = fd_.valid() ? ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0) : -1;
  // Without a spare descriptor the caller's is the only one: the file can
  // then no longer be named or given its mode, and rename_to() says so.
  if (dup >= 0) kept_.reset(dup);
  return std::move(fd_);
}

void TempFile::keep_owner_and_mode(const struct stat& old) { carried_from_ = old; }

Result<Unit, IoError> TempFile::settle_mode() {
  if (!carried_from_ && !pending_bits_) return Unit{};
  const int fd = own_fd();
  if (fd < 0) return Err(IoError::from_errno(EBADF));
  Result<Unit, IoError> done = Unit{};
  if (carried_from_) {
    done = fs::keep_owner_and_mode(fd, *carried_from_);
  } else {
    // A mode the caller gave the descriptor itself stands.
    auto st = fstat_fd(fd);
    if (!st) return Err(std::move(st).error());
    if ((st->st_mode & 07777) == made_bits_) done = fchmod_fd(fd, *pending_bits_);
  }
  if (!done) return done;
  carried_from_.reset();
  pending_bits_.reset();
  return Unit{};
}

int TempFile::give_name() {
  if (!make_name_) return 0;
  const int fd = own_fd();
  if (fd < 0) return EBADF;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  for (int i = 0; i < attempts_; ++i) {
    std::string name = make_name_();
    if (has_nul(name)) return EINVAL;
    if (::linkat(AT_FDCWD, proc.c_str(), dir_.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      name_ = std::move(name);
      live_ = true;
      make_name_ = nullptr;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int TempFile::close() {
  int err = 0;
  if (auto settled = settle_mode(); !settled) err = settled.error().raw_os_error().value_or(EIO);
  // The file is known again at its name by its inode number, which a file
  // no one holds open any more may pass on to the next file made: one
  // another user makes at its name once they have renamed it away and
  // removed it. Held here until it is renamed or removed, it keeps its
  // number.
  if (!pin_.valid()) pin_.reset(::fcntl(own_fd(), F_DUPFD_CLOEXEC, 0));
  // Without that hold nothing would be left to name it through after the
  // close.
  if (err == 0 && !pin_.valid()) err = give_name();
  if (err != 0) {
    fd_.reset();
    kept_.reset();
    make_name_ = nullptr;
    return err;
  }
  note_written();
  kept_.reset();
  // The flush of this close is where some file systems report a write they
  // deferred; an unnamed file is named only once it passed, so that a
  // failed one leaves no name behind.
  err = close_checked(fd_, pin_.get());
  if (err == 0) err = give_name();
  if (err != 0) make_name_ = nullptr;
  return err;
}

TempFile::TempFile(TempFile&& o) noexcept { *this = std::move(o); }

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    discard();
    dir_ = std::move(o.dir_);
    dir_path_ = std::move(o.dir_path_);
    name_ = std::move(o.name_);
    fd_ = std::move(o.fd_);
    kept_ = std::move(o.kept_);
    live_ = o.live_;
    make_name_ = std::move(o.make_name_);
    attempts_ = o.attempts_;
    written_ = o.written_;
    made_bits_ = o.made_bits_;
    pending_bits_ = o.pending_bits_;
    carried_from_ = o.carried_from_;
    placed_ = o.placed_;
    pin_ = std::move(o.pin_);
    o.live_ = false;
    o.make_name_ = nullptr;
  }
  return *this;
}

std::string TempFile::path() const { return name_.empty() ? dir_path_ : join(dir_path_, name_); }

Result<Unit, IoError> TempFile::rename_to(int dir_fd, std::string_view target) {
  const std::string t(target);
  if (has_nul(t)) return Err(IoError::nul_in_path());
  if (auto settled = settle_mode(); !settled) return settled;
  if (const int err = give_name(); err != 0) return Err(IoError::from_errno(err));
  if (!live_) return Err(IoError::from_errno(ENOENT));
  note_written();
  if (::renameat(dir_.get(), name_.c_str(), dir_fd, t.c_str()) != 0) return Err(last_error());
  live_ = false;
  placed_ = written_;
  // Both names are taken in held directories, so the rename moved what the
  // temporary name held to `target` and nowhere else. That is this file,
  // unless someone who may write in the directory renamed it away and put
  // a file of their own at its name in between. What stands at `target`
  // now cannot say when it came: this file, or one renamed over it since
  // by another writer of the same name, the later rename winning as it
  // does for any two writers. A file of the program's user, or of this
  // file's owner (who may replace it at any time), is taken for that:
  // another invocation or program of the same user, whose rename may come
  // after this one's at any moment. Another user's file is never answered
  // as the one written, whichever way it came there. (Only they could make
  // a file theirs; a hard link to someone else's file is the kernel's to
  // refuse, with fs.protected_hardlinks.)
  struct stat there {};
  if (retry_eintr([&] { return ::fstatat(dir_fd, t.c_str(), &there, AT_SYMLINK_NOFOLLOW); }) != 0) {
    // Removed again since: nothing there to be taken for this file.
    if (errno == ENOENT) return Unit{};
    return Err(last_error());
  }
  if (same_file(there, written_)) {
    placed_ = there;
    return Unit{};
  }
  if (there.st_uid == written_.st_uid || there.st_uid == ::geteuid()) return Unit{};
  return Err(IoError::custom(IoErrorKind::Other, "another user's file took the place of the one written"));
}

void TempFile::note_written() {
  const int fd = own_fd();
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0) written_ = st;
}

void TempFile::discard() {
  remove_name();
  fd_.reset();
  kept_.reset();
  pin_.reset();
}

void TempFile::remove_name() {
  make_name_ = nullptr;
  // Only while the name still holds this file: one renamed there since is
  // someone else's. Its descriptors go after the look, as until then they
  // keep its inode number from passing to such a file.
  struct stat there {};
  if (live_ && ::fstatat(dir_.get(), name_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && same_file(there, written_)) {
    ::unlinkat(dir_.get(), name_.c_str(), 0);
  }
  live_ = false;
}

// ---------------------------------------------------------------- DirChain

Result<DirChain, IoError> DirChain::start(Fd root) {
  const int flags = ::fcntl(root.get(), F_GETFL);
  if (flags == -1) return Err(last_error());
  DirChain chain;
  chain.reopen_flags_ = (flags & O_PATH) != 0 ? O_PATH : O_RDONLY;
  chain.levels_.push_back(Level{std::move(root)});
  return chain;
}

Result<Unit, IoError> DirChain::push(Fd fd, const std::function<void(size_t)>& closing) {
  levels_.push_back(Level{std::move(fd)});
  if (levels_.size() - first_open_ > kMaxOpen) {
    Level& old = levels_[first_open_];
    // Who it is, so that it can be recognised when it is reopened.
    struct stat st {};
    if (::fstat(old.fd.get(), &st) != 0) return Err(last_error());
    old.dev = st.st_dev;
    old.ino = st.st_ino;
    if (closing) closing(first_open_);
    old.fd.reset();
    ++first_open_;
  }
  return Unit{};
}

void DirChain::reset() {
  levels_.resize(1);
  first_open_ = 1;
}

Result<bool, IoError> DirChain::pop_to(size_t size) {
  size = std::max<size_t>(size, 1);
  if (size >= levels_.size()) return false;
  const size_t want = size - 1;
  bool reopened = false;
  if (!levels_[want].fd.valid()) {
    // Up from the deepest level, which is open, some ".." at a time.
    constexpr size_t kUpsAtOnce = 1000;
    Fd at;
    int from = top();
    for (size_t left = levels_.size() - 1 - want; left > 0;) {
      const size_t n = std::min(left, kUpsAtOnce);
      std::string ups;
      for (size_t i = 0; i < n; ++i) ups += i == 0 ? ".." : "/..";
      const int fd = retry_eintr([&] { return ::openat(from, ups.c_str(), reopen_flags_ | O_DIRECTORY | O_CLOEXEC); });
      if (fd < 0) return Err(last_error());
      at.reset(fd);
      from = fd;
      left -= n;
    }
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) return Err(last_error());
    // A level moved elsewhere meanwhile must not lead the work out of the
    // tree through "..".
    if (st.st_dev != levels_[want].dev || st.st_ino != levels_[want].ino) {
      return Err(IoError::custom(IoErrorKind::Other, "directory moved while its tree was being worked through"));
    }
    levels_[want].fd = std::move(at);
    first_open_ = want;
    reopened = true;
  }
  levels_.resize(size);
  if (first_open_ > levels_.size()) first_open_ = levels_.size();
  return reopened;
}

// ---------------------------------------------------------------- DirReader

Result<std::optional<Dir::Entry>, IoError> DirReader::next(int fd) {
  constexpr size_t kBuffer = 16 * 1024;
  for (;;) {
    if (pos_ >= len_) {
      if (!buf_) buf_.reset(new char[kBuffer]);
      const long n = retry_eintr([&] { return ::syscall(SYS_getdents64, fd, buf_.get(), kBuffer); });
      if (n < 0) return Err(last_error());
      if (n == 0) return std::optional<Dir::Entry>();
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
    const char* rec = buf_.get() + pos_;
    unsigned short reclen = 0;
    std::memcpy(&reclen, rec + 16, sizeof reclen);
    pos_ += reclen;
    const unsigned char type = static_cast<unsigned char>(rec[18]);
    const char* name = rec + 19;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    return std::optional<Dir::Entry>(Dir::Entry{std::string(name), type});
  }
}

// ---------------------------------------------------------------- DirCursor

Result<DirCursor, IoError> DirCursor::start(const DirHandle& root) {
  const int fd = root.fd() == AT_FDCWD ? ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                       : ::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Err(last_error());
  auto chain = DirChain::start(Fd(fd));
  if (!chain) return Err(std::move(chain).error());
  return DirCursor(std::move(chain).value());
}

Result<int, IoError> DirCursor::parent_of(std::string_view rel, Missing how, std::string_view& name) {
  auto names = names_of(rel);
  if (!names) return Err(std::move(names).error());
  if (names->empty()) return Err(IoError::from_errno(EINVAL));
  const size_t dirs = names->size() - 1;
  size_t common = 0;
  while (common < dirs && common < names_.size() && names_[common] == (*names)[common]) ++common;
  if (names_.size() > common) {
    if (auto popped = chain_.pop_to(common + 1); !popped) {
      // It cannot get back up: the next call starts again from the root.
      chain_.reset();
      names_.clear();
      return Err(std::move(popped).error());
    }
    names_.resize(common);
  }
  for (size_t i = common; i < dirs; ++i) {
    if (auto entered = enter((*names)[i], how); !entered) return Err(std::move(entered).error());
  }
  name = names->back();
  return chain_.top();
}

Result<Unit, IoError> DirCursor::enter(std::string_view name, Missing how) {
  const std::string n(name);
  const int at = chain_.top();
  int err = 0;
  // A few rounds, for entries that change while they are looked at.
  for (int round = 0; round < 4; ++round) {
    if (how != Missing::kFail && ::mkdirat(at, n.c_str(), 0777) != 0 && errno != EEXIST) return Err(last_error());
    const int fd = retry_eintr([&] { return ::openat(at, n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) {
      auto pushed = chain_.push(Fd(fd));
      if (!pushed) return pushed;
      names_.push_back(n);
      return Unit{};
    }
    err = errno;
    if (err == ENOENT && how != Missing::kFail) continue;  // removed between the two calls
    if (err != ENOTDIR && err != ELOOP) break;
    struct stat st {};
    if (::fstatat(at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && how != Missing::kFail) continue;
      return Err(last_error());
    }
    if (S_ISDIR(st.st_mode)) continue;  // swapped back meanwhile
    if (!S_ISLNK(st.st_mode)) {
      err = how == Missing::kCreateOverLinks ? EEXIST : ENOTDIR;
      break;
    }
    err = ELOOP;
    if (how != Missing::kCreateOverLinks) break;
    // The link itself goes, never what it points to.
    if (::unlinkat(at, n.c_str(), 0) != 0 && errno != ENOENT) return Err(last_error());
  }
  return Err(IoError::from_errno(err));
}

// ---------------------------------------------------------------- tests

namespace {

std::atomic<bool>& switch_of(TestWithout feature) {
  return feature == TestWithout::kOpenat2 ? g_no_openat2 : g_no_tmpfile;
}

}  // namespace

ScopedWithout::ScopedWithout(TestWithout feature)
    : feature_(feature), previous_(switch_of(feature).exchange(true)) {}
ScopedWithout::~ScopedWithout() { switch_of(feature_).store(previous_); }

}  // namespace zorv::fs
