/*
 * Directories are reached through descriptors rather than paths. identity_of and is_dir_of record
 * a directory's device and inode and compare them, so a directory opened a second time can be
 * recognised. DirStream lists every name except "." and "..". On Linux it reads raw getdents64
 * records from its own descriptor; elsewhere readdir works on a duplicate, so the stream's
 * descriptor stays open. open_levels_up climbs through ".." in steps whose relative paths stay
 * short enough.
 */
#include "search/dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "search/walk.hpp"
#include "util/fd.hpp"

namespace zorv::search {

DirIdentity identity_of(int fd) {
  struct stat st {};
  // A failed fstat yields the default identity with known false, which is_dir_of then never
  // matches.
  if (::fstat(fd, &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

bool is_dir_of(int fd, const DirIdentity& id) {
  if (!id.known) return false;
  const DirIdentity now = identity_of(fd);
  return now.known && now.dev == id.dev && now.ino == id.ino;
}

int open_at(int dir_fd, const char* name, int flags) {
  return retry_eintr([&] { return ::openat(dir_fd, name, flags); });
}

DirStream::DirStream(int fd) : fd_(fd) {
  // errno is read here, at once, because any later call may overwrite the errno of the open that
  // failed.
  if (fd < 0) error_ = errno;
}

#if defined(__linux__)

// Straight from the kernel: no stream to allocate, no checks of the
// descriptor a directory stream would make first.
int DirStream::read_names(std::vector<DirEntryName>& out) {
  alignas(struct dirent64) char buf[16384];
  for (;;) {
    // Each call continues from the descriptor's current position, and zero means the end. On an
    // error, errno is returned after the names already appended.
    const ssize_t n = retry_eintr([&] { return ::getdents64(fd_.get(), buf, sizeof buf); });
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      // Records are variable length, so d_reclen is what steps to the next one in the buffer.
      at += e->d_reclen;
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), e->d_type});
    }
  }
}

#else

int DirStream::read_names(std::vector<DirEntryName>& out) {
  // The stream reads through a copy, so that the descriptor stays usable.
  const int copy = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return err;
  }
  int err = 0;
  for (;;) {
    // errno is cleared first because readdir returns null both at the end and on error; only a
    // nonzero errno marks an error.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  ::closedir(d);
  return err;
}

#endif

int open_levels_up(int fd, size_t levels, int flags) {
  // With its separator, each ".." costs three characters, so n levels make a path of 3n-1
  // characters. For example, n=3 gives "../../.." (8 characters). Capping n at kStep keeps each
  // step below kLongPath.
  constexpr size_t kStep = (kLongPath - 1) / 3;
  Fd at;
  int from = fd;
  while (levels > 0) {
    const size_t n = std::min(levels, kStep);
    std::string rel;
    rel.reserve(3 * n);
    for (size_t i = 0; i < n; ++i) rel += i == 0 ? ".." : "/..";
    // Each step opens relative to the previous step's result. Moving into `at` closes the previous
    // intermediate descriptor, so at most two are open at once.
    Fd next(open_at(from, rel.c_str(), flags));
    // On failure, `at` closes any intermediate descriptor as it goes out of scope, and the caller
    // gets -1.
    if (!next.valid()) return -1;
    at = std::move(next);
    from = at.get();
    levels -= n;
  }
  return at.release();
}

}  // namespace zorv::search
