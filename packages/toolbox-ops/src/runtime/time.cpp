/*
 * Adds seconds and nanoseconds to a steady_clock point in 128-bit nanoseconds, clamping to the
 * largest point instead of wrapping.
 */
#include "runtime/time.hpp"

#include <limits>
#include <ratio>
#include <type_traits>

namespace zorv::rt {

std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     std::uint64_t secs, std::uint32_t nanos) {
  using Clock = std::chrono::steady_clock;
  // Ticks must be nanoseconds for the sum below.
  static_assert(std::is_same_v<Clock::period, std::nano>);
  using Rep = Clock::rep;
  // 2^64 s in ns fits in 128 bits many times over.
  const __int128 sum = static_cast<__int128>(t.time_since_epoch().count()) +
                       static_cast<__int128>(secs) * 1'000'000'000 + nanos;
  // A sum equal to the maximum also clamps, giving the same point.
  if (sum >= static_cast<__int128>(std::numeric_limits<Rep>::max())) {
    return Clock::time_point::max();
  }
  return Clock::time_point(Clock::duration(static_cast<Rep>(sum)));
}

}  // namespace zorv::rt
