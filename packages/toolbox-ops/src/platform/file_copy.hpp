#pragma once
// The data of one file copied into another, by extents: a reflink clone
// where the file system offers one, else only the regions that hold data,
// so holes stay holes.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

namespace zorv::platform {

// The largest piece copied between two looks at `cancelled`: a cancel is
// seen within the time one piece takes.
inline constexpr off_t kCopyPiece = off_t{8} << 20;

// Copies the data of the open file `src`, whose stat is `src_st`, into
// `dst`, a new empty regular file, and sets `dst`'s length. For a regular
// source of nonzero size: a clone, else each data region that SEEK_DATA and
// SEEK_HOLE report (the whole file where they are not offered) by
// copy_file_range, else by pread/pwrite, in pieces of at most kCopyPiece;
// the errors that mean "not here" (EOPNOTSUPP, ENOTTY, EINVAL, EXDEV,
// ENOSYS) move on to the next way. A source with fewer blocks than its size
// on which no hole is reported is read instead, and its blocks that hold
// only zeros are left as holes. A source that shrinks meanwhile ends the
// copy where it ends. A source of size 0 (procfs files report it) is read
// to its end. `cancelled` is asked before each
// piece; true stops the copy with ECANCELED. Returns 0 or an errno.
int copy_data(int src, const struct stat& src_st, int dst, const std::function<bool()>& cancelled);

// The permission bits a copy of a file with `from`'s bits gets when it is
// owned as `to` says: all twelve, less the set-user-ID and set-group-ID
// bits when its owner or group is not `from`'s, so that no copy hands the
// copier a privilege the source's owner had.
mode_t carried_mode(const struct stat& from, const struct stat& to);

// Tests only: while one of these lives, the clone and copy_file_range steps
// report the given errno (0: the real call) instead of reaching the kernel,
// and `before_piece` (when given) runs before each piece is copied.
class ScopedFileCopyOverride {
 public:
  ScopedFileCopyOverride(int clone_errno, int copy_range_errno, std::function<void()> before_piece = {});
  ~ScopedFileCopyOverride();
  ScopedFileCopyOverride(const ScopedFileCopyOverride&) = delete;
  ScopedFileCopyOverride& operator=(const ScopedFileCopyOverride&) = delete;

 private:
  int previous_clone_;
  int previous_range_;
  std::function<void()> previous_hook_;
};

}  // namespace zorv::platform
