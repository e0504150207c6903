#pragma once
#include <chrono>
#include <cstdint>

namespace zorv::rt {

// t + secs s + nanos ns, or time_point::max() where that would overflow.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     std::uint64_t secs, std::uint32_t nanos);

}  // namespace zorv::rt
