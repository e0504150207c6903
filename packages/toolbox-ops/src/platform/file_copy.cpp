#include "platform/file_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "util/fd.hpp"

namespace zorv::platform {
namespace {

std::atomic<int> g_clone_errno{0};
std::atomic<int> g_range_errno{0};

// What a clone or an in-kernel copy reports where it cannot work at all:
// another way of copying may still succeed.
bool means_unsupported(int e) {
  return e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == EXDEV || e == ENOSYS;
}


int open_retrying(const char* path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The device whose file system last refused clones outright, so that the
// files after the first one on it do not each pay a failing ioctl.
std::atomic<dev_t> g_no_clone_dev{static_cast<dev_t>(-1)};

int try_clone(int src, int dst, dev_t dev) {
  if (int forced = g_clone_errno.load(std::memory_order_relaxed); forced != 0) return forced;
  if (g_no_clone_dev.load(std::memory_order_relaxed) == dev) return EOPNOTSUPP;
  if (::ioctl(dst, FICLONE, src) == 0) return 0;
  const int e = errno;
  if (e == EOPNOTSUPP || e == ENOTTY) g_no_clone_dev.store(dev, std::memory_order_relaxed);
  return e;
}

// Copies with copy_file_range until it reports the end, adding to
// `written`. Returns 0 or an errno; `finish_with_loop` asks the caller to
// go on with the read/write loop from the current offsets.
int copy_range(int src, int dst, off_t size, off_t& written, bool& finish_with_loop) {
  finish_with_loop = false;
  const off_t start = written;
  for (;;) {
    ssize_t n;
    if (int forced = g_range_errno.load(std::memory_order_relaxed); forced != 0) {
      n = -1;
      errno = forced;
    } else {
      n = ::copy_file_range(src, nullptr, dst, nullptr, size_t{1} << 30, 0);
    }
    if (n > 0) {
      written += n;
      continue;
    }
    if (n == 0) {
      finish_with_loop = written - start < size;
      return 0;
    }
    if (errno == EINTR) continue;
    if (means_unsupported(errno)) {
      finish_with_loop = true;
      return 0;
    }
    return errno;
  }
}

int copy_loop(int src, int dst, off_t& written) {
  constexpr size_t kBuf = 256 * 1024;
  thread_local std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    const ssize_t n = ::read(src, buf.get(), kBuf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(dst, buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (w == 0) return EIO;
      off += w;
      written += w;
    }
  }
}

// The data and metadata of the open source into the open target.
FileCopyOutcome copy_open(const Fd& src, const struct stat& src_st, Fd& dst) {
  struct stat dst_st {};
  if (::fstat(dst.get(), &dst_st) != 0) return {errno};
  if (dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) return {0, true};

  // An existing target is overwritten from its start and cut to length
  // afterwards rather than truncated first: the end state is the same, but
  // ext4 flushes a file that was truncated to zero and rewritten when it is
  // closed, which made copying over an earlier copy several times slower
  // than copying into an empty directory.
  const bool regular = S_ISREG(dst_st.st_mode);
  if (!regular) {
    // A device or FIFO at the target takes the data with ordinary writes.
    const int flags = ::fcntl(dst.get(), F_GETFL);
    if (flags >= 0) ::fcntl(dst.get(), F_SETFL, flags & ~O_NONBLOCK);
  }

  bool done = false;
  bool cloned = false;
  off_t written = 0;
  if (regular && src_st.st_size > 0) {
    const int e = try_clone(src.get(), dst.get(), dst_st.st_dev);
    if (e == 0) {
      done = cloned = true;
    } else if (!means_unsupported(e)) {
      return {e};
    }
  }
  if (!done && src_st.st_size > 0) {
    bool finish_with_loop = false;
    if (int e = copy_range(src.get(), dst.get(), src_st.st_size, written, finish_with_loop); e != 0) return {e};
    done = !finish_with_loop;
  }
  if (!done) {
    if (int e = copy_loop(src.get(), dst.get(), written); e != 0) return {e};
  }

  if (regular) {
    // A clone leaves a longer target's tail in place; the other ways end
    // where they stopped writing.
    const off_t end = cloned ? src_st.st_size : written;
    if (dst_st.st_size > end && ::ftruncate(dst.get(), end) != 0) return {errno};
    // Writing clears the set-id bits, so those are always set again.
    const mode_t mode = src_st.st_mode & 07777;
    if (((dst_st.st_mode & 07777) != mode || (mode & (S_ISUID | S_ISGID)) != 0) && ::fchmod(dst.get(), mode) != 0) {
      return {errno};
    }
    const struct timespec times[2] = {src_st.st_atim, src_st.st_mtim};
    if (::futimens(dst.get(), times) != 0) return {errno};
  }
  return {dst.close()};
}

}  // namespace

FileCopyOutcome copy_file_with_metadata(const char* from, const char* to) {
  // O_NONBLOCK on both ends: a FIFO swapped in for the source, or standing
  // at the target without a reader, fails instead of blocking the thread.
  Fd src(open_retrying(from, O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0));
  if (src.get() < 0) return {errno};
  struct stat src_st {};
  if (::fstat(src.get(), &src_st) != 0) return {errno};
  Fd dst(open_retrying(to, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, src_st.st_mode & 07777));
  if (dst.get() < 0) return {errno};
  return copy_open(src, src_st, dst);
}

FileCopyOutcome copy_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  Fd src(retry_eintr([&] { return ::openat(from_dir, from_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW); }));
  if (src.get() < 0) return {errno};
  struct stat src_st {};
  if (::fstat(src.get(), &src_st) != 0) return {errno};
  const mode_t mode = src_st.st_mode & 07777;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
  Fd dst(retry_eintr([&] { return ::openat(to_dir, to_name, kFlags, mode); }));
  // A link at the target is removed, never written through, and a file
  // made in its place; a few rounds for one that keeps coming back.
  for (int round = 0; dst.get() < 0 && errno == ELOOP && round < 8; ++round) {
    if (::unlinkat(to_dir, to_name, 0) != 0 && errno != ENOENT) return {errno};
    dst.reset(retry_eintr([&] { return ::openat(to_dir, to_name, kFlags | O_EXCL, mode); }));
    if (dst.get() < 0 && errno == EEXIST) errno = ELOOP;
  }
  if (dst.get() < 0) return {errno};
  return copy_open(src, src_st, dst);
}

ScopedFileCopyOverride::ScopedFileCopyOverride(int clone_errno, int copy_range_errno)
    : previous_clone_(g_clone_errno.exchange(clone_errno)), previous_range_(g_range_errno.exchange(copy_range_errno)) {}

ScopedFileCopyOverride::~ScopedFileCopyOverride() {
  g_clone_errno.store(previous_clone_);
  g_range_errno.store(previous_range_);
}

}  // namespace zorv::platform
