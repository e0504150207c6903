#include "platform/rename_noreplace.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>

namespace zorv::platform {
namespace {

// 0: the real call.
std::atomic<int> g_forced_errno{0};

int exclusive_rename(const char* from, const char* to) {
  if (int forced = g_forced_errno.load(std::memory_order_relaxed); forced != 0) return forced;
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

}  // namespace

int rename_noreplace(const char* from, const char* to) {
  const int err = exclusive_rename(from, to);
  if (err != EINVAL && err != EOPNOTSUPP && err != ENOSYS) return err;
  if (::rename(from, to) == 0) return 0;
  return errno;
}

ScopedExclusiveRenameOverride::ScopedExclusiveRenameOverride(int forced_errno)
    : previous_(g_forced_errno.exchange(forced_errno)) {}

ScopedExclusiveRenameOverride::~ScopedExclusiveRenameOverride() { g_forced_errno.store(previous_); }

}  // namespace zorv::platform
