#pragma once
// Bytes from the kernel's random source, for identifiers that must not repeat
// across processes or machines.
#include <cstddef>

namespace zorv::platform {

// Fills all `len` bytes. Without a working random source there is no safe
// fallback, so a failure aborts the process after one line on stderr.
void fill_random(void* buf, std::size_t len);

}  // namespace zorv::platform
