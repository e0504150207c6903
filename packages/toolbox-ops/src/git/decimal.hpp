#pragma once
// Unsigned decimals as git and our own cursors write them: one optional
// leading "+", then digits only. No blanks, no "-", no overflow: strtoul
// would accept all three.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace zorv::git {

template <class U>
std::optional<U> parse_plus_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  U v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const U d = static_cast<U>(c - '0');
    if (v > (std::numeric_limits<U>::max() - d) / 10) return std::nullopt;
    v = static_cast<U>(v * 10 + d);
  }
  return v;
}

}  // namespace zorv::git
