#pragma once
// The process's file-creation mask, read without changing it: umask(2) can
// only be read by setting it, and a mask set even for a moment applies to
// every file another thread creates in that moment.
#include <sys/types.h>

#include <optional>

namespace zorv::platform {

// The mask as the kernel reports it (/proc/self/status, Linux 4.7 and
// later); none where it does not.
std::optional<mode_t> current_umask();

}  // namespace zorv::platform
