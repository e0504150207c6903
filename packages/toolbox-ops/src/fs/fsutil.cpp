/*
 * Thin wrappers over POSIX calls that turn a -1/errno failure into a Result carrying an IoError,
 * refuse any path holding a NUL byte before it reaches the kernel, and mostly retry EINTR through
 * retry_eintr. An IoError holds a kind mapped from errno, either the errno or a custom text, and
 * optionally a path already quoted by debug_path. close_checked and take_write_failures report
 * write errors the file system deferred past write(2). The path helpers are purely lexical:
 * components splits a path without touching the file system, and parent, file_name and
 * strip_prefix are built on it.
 */
#include "fs/fsutil.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs/dir_handle.hpp"
#include "platform/rename_noreplace.hpp"
#include "text/text.hpp"

namespace zorv::fs {

// A C string ends at its first NUL, so such a path would name a shorter, different path; every
// path wrapper below rejects it with nul_in_path first.
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Only -1 counts as failure, and errno is read at once, before any other call can change it.
Result<Unit, IoError> unit_or_errno(int rc) {
  if (rc == -1) return Err(IoError::from_errno(errno));
  return Unit{};
}

// ---------------------------------------------------------------- errors

IoErrorKind kind_of_errno(int errnum) {
  // Unlisted errno values become Other; from_errno still keeps the number, so to_string shows the
  // OS text for them too.
  switch (errnum) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

// An errno-based error leaves text_ empty; to_string prefers the errno message whenever errno_ is
// non-zero.
IoError IoError::from_errno(int errnum) {
  IoError e;
  e.kind_ = kind_of_errno(errnum);
  e.errno_ = errnum;
  return e;
}

// errno_ stays 0 here, so raw_os_error reports none and to_string shows text_.
IoError IoError::custom(IoErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.text_ = std::move(text);
  return e;
}

IoError IoError::nul_in_path() {
  return custom(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}
IoError IoError::write_zero() { return custom(IoErrorKind::WriteZero, "failed to write whole buffer"); }
IoError IoError::unexpected_eof() { return custom(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }

// Rvalue-qualified so it chains on a freshly made error, as in IoError::from_errno(e).at_path(p);
// the path is stored already quoted.
IoError IoError::at_path(std::string_view path) && {
  path_ = debug_path(path);
  return std::move(*this);
}

std::optional<int> IoError::raw_os_error() const {
  if (errno_ == 0) return std::nullopt;
  return errno_;
}

// Example: ENOENT at path a gives the OS message, then ` at path "a"`.
std::string IoError::to_string() const {
  std::string out = errno_ != 0 ? text::os_error(errno_) : text_;
  if (!path_.empty()) {
    out += " at path ";
    out += path_;
  }
  return out;
}

// Runs of valid UTF-8 go through text::debug_quote with its own outer quote characters dropped
// (indices 1 to size-2), one pair of double quotes surrounds the whole path, and each byte that
// starts no valid sequence becomes \x and two uppercase hex digits. Example: bytes a, 0xFF, b give
// "a\xFFb".
std::string debug_path(std::string_view path) {
  std::string out = "\"";
  auto flush_valid = [&out](std::string_view valid) {
    if (valid.empty()) return;
    std::string q = text::debug_quote(valid);
    // A path's view escapes the single quote as well.
    for (size_t i = 1; i + 1 < q.size(); ++i) {
      if (q[i] == '\'') out += '\\';
      out += q[i];
    }
  };
  size_t run = 0;
  size_t i = 0;
  while (i < path.size()) {
    const auto b = static_cast<unsigned char>(path[i]);
    size_t len = 0;
    // An ASCII byte is one long; for any other byte the shortest of 2, 3 or 4 bytes that
    // is_valid_utf8 accepts is taken, and none (or too few bytes left) marks this one byte as
    // invalid.
    if (b < 0x80) {
      len = 1;
    } else {
      for (size_t n = 2; n <= 4 && i + n <= path.size(); ++n) {
        if (text::is_valid_utf8(path.substr(i, n))) {
          len = n;
          break;
        }
      }
    }
    if (len != 0) {
      i += len;
      continue;
    }
    // run is where the pending valid stretch began; it is written out before the escape so the
    // output keeps the bytes' order.
    flush_valid(path.substr(run, i - run));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    out += hex;
    ++i;
    run = i;
  }
  flush_valid(path.substr(run));
  out += '"';
  return out;
}

// ---------------------------------------------------------------- descriptors

Result<Fd, IoError> open_file(const std::string& path, int flags, mode_t mode) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  // O_CLOEXEC is always added, so the descriptor is not inherited across exec; the caller's flags
  // are otherwise passed through.
  int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd == -1) return Err(IoError::from_errno(errno));
  return Fd(fd);
}

// O_NONBLOCK keeps an open of a FIFO from waiting for a writer; ensure_regular then refuses
// anything but a regular file and clears the flag.
Result<Fd, IoError> open_for_reading(const std::string& path) { return open_file(path, O_RDONLY | O_NONBLOCK); }

IoError not_regular() { return IoError::custom(IoErrorKind::InvalidInput, "not a regular file"); }

// True only when fstatfs names one of the kernel pseudo file systems listed below; a failing
// fstatfs answers false.
bool size_is_placeholder(int fd) {
  // configfs's number is missing from the installed headers.
  constexpr unsigned long kConfigfsMagic = 0x62656570;
  struct statfs fs {};
  if (retry_eintr([&] { return ::fstatfs(fd, &fs); }) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case kConfigfsMagic: return true;
    default: return false;
  }
}

// Both fcntl calls must succeed; the errno of whichever failed is reported.
Result<Unit, IoError> clear_nonblock(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) return Err(IoError::from_errno(errno));
  return Unit{};
}

// The type is checked first, so a non-regular file is refused with InvalidInput and keeps its
// non-blocking flag.
Result<Unit, IoError> ensure_regular(int fd) {
  auto st = fstat_fd(fd);
  if (!st) return Err(std::move(st).error());
  if (!S_ISREG(st->st_mode)) return Err(not_regular());
  return clear_nonblock(fd);
}

Result<struct stat, IoError> stat_path(const std::string& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  struct stat st {};
  // stat follows links; lstat_path below looks at a link itself.
  if (retry_eintr([&] { return ::stat(path.c_str(), &st); }) == -1) return Err(IoError::from_errno(errno));
  return st;
}

Result<struct stat, IoError> lstat_path(const std::string& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  struct stat st {};
  if (retry_eintr([&] { return ::lstat(path.c_str(), &st); }) == -1) return Err(IoError::from_errno(errno));
  return st;
}

Result<struct stat, IoError> fstat_fd(int fd) {
  struct stat st {};
  if (retry_eintr([&] { return ::fstat(fd, &st); }) == -1) return Err(IoError::from_errno(errno));
  return st;
}

namespace {

// The open file's record of deferred writes that failed since it was last
// asked (0 or errno); asking takes it. Waits only for writes already under
// way: nothing is started, nothing is forced to stable storage. Something
// other than a regular file has no such record (ESPIPE, EINVAL).
int take_write_failures(int fd) {
  // Offset 0 with length 0 covers the whole file, and the wait-after flag only waits; ENOSYS, like
  // ESPIPE and EINVAL, is read as having no record.
  if (retry_eintr([&] { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_AFTER); }) == 0) return 0;
  return errno == ESPIPE || errno == EINVAL || errno == ENOSYS ? 0 : errno;
}

}  // namespace

// held is another descriptor of the same open file, or negative when there is none. The answer
// prefers the close's own error, then a failure taken before the close, then one taken after.
int close_checked(Fd& fd, int held) {
  // Without another descriptor the record is asked for before the close:
  // what a close elsewhere takes between the two is then lost.
  const int before = held < 0 && fd.valid() ? take_write_failures(fd.get()) : 0;
  const int closed = fd.close();
  // Asked even after a close that said it: the record, once taken, is not
  // handed to the next opener of the file as a failure of its own.
  const int after = held >= 0 ? take_write_failures(held) : 0;
  // Example: close returns 0, before is 0, after is EIO: the result is EIO.
  return closed != 0 ? closed : before != 0 ? before : after;
}

// Takes and drops the record, so failures from before this point are not later reported as this
// writer's.
void forget_earlier_write_failures(int fd) { (void)take_write_failures(fd); }

Result<size_t, IoError> read_some(int fd, void* buf, size_t len) {
  // At most kMaxIoChunk bytes per call; a shorter count is normal and callers loop.
  ssize_t n = retry_eintr([&] { return ::read(fd, buf, std::min(len, kMaxIoChunk)); });
  if (n == -1) return Err(IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

Result<size_t, IoError> pread_some(int fd, void* buf, size_t len, uint64_t offset) {
  ssize_t n = retry_eintr([&] { return ::pread(fd, buf, std::min(len, kMaxIoChunk), static_cast<off_t>(offset)); });
  if (n == -1) return Err(IoError::from_errno(errno));
  return static_cast<size_t>(n);
}

// A zero-byte read before len bytes arrived means the file ended early: UnexpectedEof, with what
// was read left in buf.
Result<Unit, IoError> pread_exact(int fd, void* buf, size_t len, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (len > 0) {
    auto n = pread_some(fd, p, len, offset);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) return Err(IoError::unexpected_eof());
    p += *n;
    len -= *n;
    offset += *n;
  }
  return Unit{};
}

// Unlike pread_exact, end of file is no error: the count read so far is returned, possibly below
// len, and 0 for an empty file.
Result<size_t, IoError> read_full(int fd, void* buf, size_t len) {
  auto* p = static_cast<char*>(buf);
  size_t done = 0;
  while (done < len) {
    auto n = read_some(fd, p + done, len - done);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// A write reporting 0 bytes would make no progress and loop forever, so it fails as WriteZero;
// partial writes just advance the view.
Result<Unit, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = retry_eintr([&] { return ::write(fd, data.data(), std::min(data.size(), kMaxIoChunk)); });
    if (n == -1) return Err(IoError::from_errno(errno));
    if (n == 0) return Err(IoError::write_zero());
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Unit{};
}

Result<Unit, IoError> fchmod_fd(int fd, mode_t mode) {
  return unit_or_errno(retry_eintr([&] { return ::fchmod(fd, mode); }));
}

Result<Unit, IoError> mkdir_path(const std::string& path, mode_t mode) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  return unit_or_errno(::mkdir(path.c_str(), mode));
}

Result<Unit, IoError> rmdir_path(const std::string& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  return unit_or_errno(::rmdir(path.c_str()));
}

Result<Unit, IoError> unlink_path(const std::string& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  return unit_or_errno(::unlink(path.c_str()));
}

Result<Unit, IoError> rename_path(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return Err(IoError::nul_in_path());
  return unit_or_errno(::rename(from.c_str(), to.c_str()));
}

Result<Unit, IoError> rename_noreplace(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return Err(IoError::nul_in_path());
  // platform::rename_noreplace returns the error number itself rather than setting errno; any
  // non-zero value fails, EEXIST for instance when `to` exists.
  if (int err = platform::rename_noreplace(from.c_str(), to.c_str()); err != 0) return Err(IoError::from_errno(err));
  return Unit{};
}

Result<Unit, IoError> symlink_path(const std::string& target, const std::string& link) {
  if (has_nul(target) || has_nul(link)) return Err(IoError::nul_in_path());
  return unit_or_errno(::symlink(target.c_str(), link.c_str()));
}

Result<std::string, IoError> readlink_path(const std::string& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  // readlink neither NUL-terminates nor reports truncation: a result that fills the buffer may be
  // cut, so the buffer doubles (256, 512, ...) until the count is strictly smaller.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n == -1) return Err(IoError::from_errno(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // Possibly cut short: try again with more room.
    buf.resize(buf.size() * 2);
  }
}

// Closes the stream held before taking over o's; self-assignment is skipped so a stream is never
// closed under itself.
Dir& Dir::operator=(Dir&& o) noexcept {
  if (this != &o) {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = o.dir_;
    o.dir_ = nullptr;
  }
  return *this;
}

Dir::~Dir() {
  if (dir_ != nullptr) ::closedir(dir_);
}

Result<Dir, IoError> Dir::open(const std::string& path) {
  if (has_nul(path)) return Err(IoError::nul_in_path());
  // opendir opens its descriptor close-on-exec.
  DIR* d = nullptr;
  // opendir is retried for as long as it fails with EINTR.
  do {
    d = ::opendir(path.c_str());
  } while (d == nullptr && errno == EINTR);
  if (d == nullptr) return Err(IoError::from_errno(errno));
  return Dir(d);
}

Result<std::optional<Dir::Entry>, IoError> Dir::next() {
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is the only way to
    // tell them apart.
    errno = 0;
    struct dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) return Err(IoError::from_errno(errno));
      return std::optional<Entry>();
    }
    std::string_view name(e->d_name);
    // "." and ".." are skipped, so only real children are returned; the type is d_type as given,
    // which some file systems leave as DT_UNKNOWN.
    if (name == "." || name == "..") continue;
    return std::optional<Entry>(Entry{std::string(name), e->d_type});
  }
}

// ---------------------------------------------------------------- paths

std::vector<Component> components(std::string_view path) {
  // Repeated slashes collapse, "." is kept only as the very first component, ".." is kept as is,
  // and each component records its begin and end byte offsets. Example: "/a//./b/" gives Root, a
  // (1,2), b (6,7).
  std::vector<Component> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.push_back({ComponentKind::Root, path.substr(0, 1), 0, 1});
    i = 1;
  }
  bool first = out.empty();
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    if (piece.empty()) {
      // repeated separator
    } else if (piece == ".") {
      if (first) out.push_back({ComponentKind::CurDir, piece, i, j});
    } else if (piece == "..") {
      out.push_back({ComponentKind::ParentDir, piece, i, j});
    } else {
      out.push_back({ComponentKind::Normal, piece, i, j});
    }
    first = false;
    i = j + 1;
  }
  return out;
}

// None for an empty path or the root alone; one component gives an empty string; otherwise the
// text through the end of the second-to-last component. Examples: "a/b/" gives "a", "/a" gives
// "/".
std::optional<std::string> parent(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind == ComponentKind::Root) return std::nullopt;
  if (comps.size() == 1) return std::string();
  return std::string(path.substr(0, comps[comps.size() - 2].end));
}

// None when the last component is "..", a leading ".", or the root.
std::optional<std::string> file_name(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

// An absolute b replaces a; a slash is added only when a is non-empty and does not end in one, so
// join("", "x") is "x".
std::string join(std::string_view a, std::string_view b) {
  if (!b.empty() && b[0] == '/') return std::string(b);
  std::string out(a);
  if (!out.empty() && out.back() != '/') out += '/';
  out += b;
  return out;
}

// Matching is by component, so "/ab" is not under "/a". Equal paths give an empty string;
// otherwise the original text from the first unmatched component to the last, inner slashes kept:
// "/w/x//y/" under "/w" gives "x//y".
std::optional<std::string> strip_prefix(std::string_view path, std::string_view base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return std::nullopt;
  for (size_t i = 0; i < b.size(); ++i) {
    if (p[i].kind != b[i].kind || p[i].text != b[i].text) return std::nullopt;
  }
  if (b.size() == p.size()) return std::string();
  return std::string(path.substr(p[b.size()].begin, p.back().end - p[b.size()].begin));
}

Result<Unit, IoError> create_dir_all(const std::string& path) {
  // An empty path succeeds without touching the file system.
  if (path.empty()) return Unit{};
  auto made = create_dir_all_at(path);
  if (!made) return Err(std::move(made).error());
  return Unit{};
}

}  // namespace zorv::fs
