#pragma once
// The copy of one file of a tree copy: the data, then the permission bits
// and the access and modification times, as the system's own file copy
// carries them.
#include <sys/types.h>

namespace zorv::platform {

struct FileCopyOutcome {
  int error = 0;           // 0, or the errno of the step that failed
  bool same_file = false;  // `to` is `from` itself (same device and inode): nothing was done
};

// Copies the regular file `from` into `to` (both NUL-terminated, relative
// to the current directory). `to` is opened following links and created
// with the source's permission bits, or overwritten from its start and cut
// to the source's length. When it turns out to be the source itself (the
// same directory under another name, a link to it, a hard link) it is left
// alone: the usual way of copying, truncating the target first, would
// empty the source.
// The data goes by a reflink clone where the file system offers one, else
// by copy_file_range in the kernel, else by a read/write loop; the errors
// that mean "not here" (EOPNOTSUPP, ENOTTY, EINVAL, EXDEV, ENOSYS) move on
// to the next way. A copy_file_range that stops short of the source's size
// (files of procfs and the like report size 0) is finished by the loop.
// Then, when `to` is a regular file, it gets the source's twelve permission
// bits (after the data, as a write clears set-id bits) and its access and
// modification times. Extended attributes and ACLs are not copied. A FIFO
// or device at `to` only gets the data; a FIFO without a reader fails with
// ENXIO rather than block.
FileCopyOutcome copy_file_with_metadata(const char* from, const char* to);

// The same from the entry `from_name` of the directory `from_dir` into the
// entry `to_name` of `to_dir`, neither followed when it is a symbolic link:
// a link at the source fails with ELOOP; a link at the target is removed
// (the link itself, never what it points to) and a new file made in its
// place.
FileCopyOutcome copy_file_at(int from_dir, const char* from_name, int to_dir, const char* to_name);

// Tests only: while one of these lives, the clone and copy_file_range steps
// report the given errno (0: the real call) instead of reaching the kernel.
class ScopedFileCopyOverride {
 public:
  ScopedFileCopyOverride(int clone_errno, int copy_range_errno);
  ~ScopedFileCopyOverride();
  ScopedFileCopyOverride(const ScopedFileCopyOverride&) = delete;
  ScopedFileCopyOverride& operator=(const ScopedFileCopyOverride&) = delete;

 private:
  int previous_clone_;
  int previous_range_;
};

}  // namespace zorv::platform
