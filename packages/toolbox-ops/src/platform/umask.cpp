/*
 * Reads the file-creation mask from the "Umask:" line of /proc/self/status and parses its octal
 * digits. It returns none when the file can't be opened, the key is absent, a non-octal character
 * appears, or no digit follows the key.
 */
#include "platform/umask.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "util/fd.hpp"

namespace zorv::platform {

std::optional<mode_t> current_umask() {
  const Fd fd(retry_eintr([] { return ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  // The line sits near the top; the whole file is a few KiB.
  char buf[4096];
  size_t len = 0;
  // At most 4096 bytes are read; a key past that point is not found, so the result is none.
  while (len < sizeof buf) {
    const ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf + len, sizeof buf - len); });
    if (n <= 0) break;
    len += static_cast<size_t>(n);
  }
  const std::string_view text(buf, len);
  // The leading newline matches only at a line start, so a field name that merely ends in "Umask:"
  // is never taken.
  constexpr std::string_view kKey = "\nUmask:";
  const size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  mode_t mask = 0;
  bool digits = false;
  // For "Umask:\t0022\n" the tab is skipped and the digits give 0, 0, 2, then 18 (octal 022); a
  // blank after the digits ends the value.
  for (size_t i = at + kKey.size(); i < text.size() && text[i] != '\n'; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      if (digits) break;
      continue;
    }
    if (c < '0' || c > '7') return std::nullopt;
    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(c - '0'));
    digits = true;
  }
  if (!digits) return std::nullopt;
  return mask & 0777;
}

}  // namespace zorv::platform
