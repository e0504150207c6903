#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorv::platform {

void fill_random(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // Large requests may come back short, and a blocking wait for the pool to
    // initialise may be interrupted; both just mean "ask again for the rest".
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "zorv: getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace zorv::platform
