#include "platform/file_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace zorv::platform {
namespace {

std::atomic<int> g_clone_errno{0};
std::atomic<int> g_range_errno{0};
// Set by tests only, while no copy runs; never destroyed, as a pool thread
// may still be copying while the host exits.
std::function<void()>& g_before_piece = *new std::function<void()>();

// What a clone or an in-kernel copy reports where it cannot work at all:
// another way of copying may still succeed.
bool means_unsupported(int e) {
  return e == EOPNOTSUPP || e == ENOTTY || e == EINVAL || e == EXDEV || e == ENOSYS;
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

constexpr size_t kBuf = 256 * 1024;

char* buffer() {
  thread_local std::unique_ptr<char[]> buf(new char[kBuf]);
  return buf.get();
}

// Writes all `n` bytes at `at`; 0 or an errno.
int pwrite_all(int dst, const char* p, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(dst, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    p += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return 0;
}

// One piece, [at, at + len), copied to the same offset. `copied` is what
// arrived; less than `len` only at the source's end. `in_kernel` is
// cleared for good once copy_file_range turns out not to work here.
int copy_piece(int src, int dst, off_t at, off_t len, bool& in_kernel, off_t& copied) {
  copied = 0;
  while (in_kernel && copied < len) {
    ssize_t n;
    if (int forced = g_range_errno.load(std::memory_order_relaxed); forced != 0) {
      n = -1;
      errno = forced;
    } else {
      off_t in = at + copied;
      off_t out = in;
      n = ::copy_file_range(src, &in, dst, &out, static_cast<size_t>(len - copied), 0);
    }
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (!means_unsupported(errno)) return errno;
    in_kernel = false;
  }
  char* buf = buffer();
  while (copied < len) {
    const ssize_t n = ::pread(src, buf, static_cast<size_t>(std::min<off_t>(len - copied, kBuf)), at + copied);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (int e = pwrite_all(dst, buf, static_cast<size_t>(n), at + copied); e != 0) return e;
    copied += n;
  }
  return 0;
}

// A source whose size says nothing: read to its end and appended.
int copy_stream(int src, int dst, const std::function<bool()>& cancelled) {
  char* buf = buffer();
  off_t since_check = kCopyPiece;
  for (;;) {
    if (since_check >= kCopyPiece) {
      if (g_before_piece) g_before_piece();
      if (cancelled && cancelled()) return ECANCELED;
      since_check = 0;
    }
    const ssize_t n = ::read(src, buf, kBuf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(dst, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (w == 0) return EIO;
      off += w;
    }
    since_check += n;
  }
}

// How the data of a file is laid out, as far as the copy needs to know.
enum class Layout {
  kDense,    // data from end to end: copied whole
  kExtents,  // the file system maps its holes: only the data regions are copied
  kScanned,  // holes the file system does not report: found by reading
};

// A file with fewer blocks than bytes has holes; one with as many may still
// have them, its blocks reserved past its end, so the first hole the file
// system reports settles it. Where it reports none (ramfs, a user-space file
// system that does not pass the question on) while the blocks fall short,
// the zeros are found by reading; a file system that answers 0 blocks for a
// file full of data is read all the same, so nothing is ever taken for a
// hole unread.
Layout layout_of(int src, const struct stat& st) {
  const off_t hole = ::lseek(src, 0, SEEK_HOLE);
  if (hole >= 0 && hole < st.st_size) return Layout::kExtents;
  return st.st_blocks * 512 >= st.st_size ? Layout::kDense : Layout::kScanned;
}

bool all_zero(const char* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// The data of [0, size) read in pieces, and of each block only those that
// hold a byte other than zero written, so that the others stay holes in the
// new file, whose length is set at the end.
int copy_scanning(int src, int dst, off_t size, const std::function<bool()>& cancelled) {
  // The destination's own block: a smaller hole could not stay one.
  struct stat dst_st {};
  const off_t block = ::fstat(dst, &dst_st) == 0 && dst_st.st_blksize >= 512 ? dst_st.st_blksize : 4096;
  char* buf = buffer();
  off_t end = size;  // the length the copy gets
  off_t written = 0;  // where the last data written ends
  for (off_t pos = 0; pos < end;) {
    if (g_before_piece) g_before_piece();
    if (cancelled && cancelled()) return ECANCELED;
    const off_t piece_end = std::min(end, pos + kCopyPiece);
    while (pos < piece_end) {
      const ssize_t n = ::pread(src, buf, static_cast<size_t>(std::min<off_t>(piece_end - pos, kBuf)), pos);
      if (n == 0) {
        end = pos;  // the source was cut short meanwhile
        break;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // Runs of blocks with data, each written at once; blocks end on
      // multiples of `block` in the file, wherever the read began.
      off_t run = -1;
      const off_t got_end = pos + n;
      for (off_t at = pos; at < got_end;) {
        const off_t next = std::min(got_end, (at / block + 1) * block);
        const bool zero = all_zero(buf + (at - pos), static_cast<size_t>(next - at));
        if (!zero && run < 0) run = at;
        if (zero && run >= 0) {
          if (int e = pwrite_all(dst, buf + (run - pos), static_cast<size_t>(at - run), run); e != 0) return e;
          written = at;
          run = -1;
        }
        at = next;
      }
      if (run >= 0) {
        if (int e = pwrite_all(dst, buf + (run - pos), static_cast<size_t>(got_end - run), run); e != 0) return e;
        written = got_end;
      }
      pos = got_end;
    }
  }
  // Zeros at the end, or nothing at all, still make the length.
  if (written != end && ::ftruncate(dst, end) != 0) return errno;
  return 0;
}

}  // namespace

int copy_data(int src, const struct stat& src_st, int dst, const std::function<bool()>& cancelled) {
  if (!S_ISREG(src_st.st_mode) || src_st.st_size == 0) return copy_stream(src, dst, cancelled);
  off_t size = src_st.st_size;
  if (cancelled && cancelled()) return ECANCELED;
  if (const int e = try_clone(src, dst, src_st.st_dev); e == 0) {
    return 0;
  } else if (!means_unsupported(e)) {
    return e;
  }

  const Layout layout = layout_of(src, src_st);
  if (layout == Layout::kScanned) return copy_scanning(src, dst, size, cancelled);
  bool in_kernel = true;
  const bool dense = layout == Layout::kDense;
  off_t end = size;  // the length the copy gets
  off_t written = 0;  // where the last data copied ends
  for (off_t pos = 0; pos < size;) {
    off_t data = dense ? pos : ::lseek(src, pos, SEEK_DATA);
    off_t hole = size;
    if (dense) {
      // all of it is data
    } else if (data < 0) {
      if (errno == ENXIO) break;  // only a hole from here on
      data = pos;                 // no extent map here: all of it is data
    } else {
      hole = ::lseek(src, data, SEEK_HOLE);
      if (hole < 0 || hole > size) hole = size;
    }
    for (pos = data; pos < hole;) {
      if (g_before_piece) g_before_piece();
      if (cancelled && cancelled()) return ECANCELED;
      const off_t len = std::min(hole - pos, kCopyPiece);
      off_t copied = 0;
      if (int e = copy_piece(src, dst, pos, len, in_kernel, copied); e != 0) return e;
      pos += copied;
      written = pos;
      if (copied < len) {
        end = pos;  // the source was cut short meanwhile
        hole = size = pos;
        break;
      }
    }
    pos = std::max(pos, hole);
  }
  // A trailing hole, or nothing at all, still makes the length.
  if (written != end && ::ftruncate(dst, end) != 0) return errno;
  return 0;
}

mode_t carried_mode(const struct stat& from, const struct stat& to) {
  mode_t mode = from.st_mode & 07777;
  if (to.st_uid != from.st_uid || to.st_gid != from.st_gid) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return mode;
}

ScopedFileCopyOverride::ScopedFileCopyOverride(int clone_errno, int copy_range_errno,
                                               std::function<void()> before_piece)
    : previous_clone_(g_clone_errno.exchange(clone_errno)),
      previous_range_(g_range_errno.exchange(copy_range_errno)),
      previous_hook_(std::exchange(g_before_piece, std::move(before_piece))) {}

ScopedFileCopyOverride::~ScopedFileCopyOverride() {
  g_clone_errno.store(previous_clone_);
  g_range_errno.store(previous_range_);
  g_before_piece = std::move(previous_hook_);
}

}  // namespace zorv::platform
