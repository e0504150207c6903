#pragma once
// A rename that refuses to replace an existing destination, with the plain
// rename as the way out where the kernel or the file system cannot rename
// exclusively.
#include <optional>

namespace zorv::platform {

// Renames `from` to `to` (both NUL-terminated, relative to the current
// directory). The exclusive rename fails with EEXIST when something exists
// at `to`. When it reports EINVAL, EOPNOTSUPP or ENOSYS (a kernel without
// renameat2, a network or FUSE file system that refuses the flag) the plain
// rename(2) is tried instead, which replaces an existing file at `to` but
// still refuses a non-empty directory (ENOTEMPTY). EINVAL also means "a
// directory into its own subdirectory"; the plain rename then reports the
// same EINVAL. Returns 0 or the errno of the call that decided.
int rename_noreplace(const char* from, const char* to);
// The same with each name relative to a directory descriptor (AT_FDCWD for
// the current directory).
int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

// Tests only: while one of these lives, the exclusive rename does not reach
// the kernel and reports `forced_errno` instead (EINVAL, EOPNOTSUPP or ENOSYS
// take the fallback; EEXIST pretends the destination appeared). Not for
// concurrent use with other callers of rename_noreplace.
class ScopedExclusiveRenameOverride {
 public:
  explicit ScopedExclusiveRenameOverride(int forced_errno);
  ~ScopedExclusiveRenameOverride();
  ScopedExclusiveRenameOverride(const ScopedExclusiveRenameOverride&) = delete;
  ScopedExclusiveRenameOverride& operator=(const ScopedExclusiveRenameOverride&) = delete;

 private:
  int previous_;
};

}  // namespace zorv::platform
