/*
 * Renames without replacing the destination, first through renameat2 with RENAME_NOREPLACE and
 * then through a plain renameat only when the exclusive call reports EINVAL, EOPNOTSUPP or ENOSYS.
 * For tests, a scoped override sets an atomic errno that the exclusive step returns in place of
 * the kernel's answer; each override restores the previous value, so overrides nest.
 */
#include "platform/rename_noreplace.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>

namespace zorv::platform {
namespace {

// 0: the real call.
std::atomic<int> g_forced_errno{0};

int exclusive_rename(int from_dir, const char* from, int to_dir, const char* to) {
  // A forced value skips the kernel call entirely.
  if (int forced = g_forced_errno.load(std::memory_order_relaxed); forced != 0) return forced;
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

int rename_noreplace(const char* from, const char* to) { return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to); }

int rename_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
  const int err = exclusive_rename(from_dir, from, to_dir, to);
  // Any other result, including success and EEXIST, is final.
  if (err != EINVAL && err != EOPNOTSUPP && err != ENOSYS) return err;
  if (::renameat(from_dir, from, to_dir, to) == 0) return 0;
  return errno;
}

ScopedExclusiveRenameOverride::ScopedExclusiveRenameOverride(int forced_errno)
    : previous_(g_forced_errno.exchange(forced_errno)) {}

ScopedExclusiveRenameOverride::~ScopedExclusiveRenameOverride() { g_forced_errno.store(previous_); }

}  // namespace zorv::platform
