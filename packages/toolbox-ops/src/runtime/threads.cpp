/*
 * Holds the process-wide start budget that tests set and start_threads draws from, and logs a
 * short start only once until a later group starts whole.
 */
#include "runtime/threads.hpp"

#include <atomic>
#include <string>

#include "log/log.hpp"
#include "text/text.hpp"

namespace zorv::rt::detail {

namespace {

constexpr std::string_view kTarget = "zorv_toolbox_ops::runtime::threads";

std::atomic<long> starts_left{-1};  // negative: no limit
std::atomic<bool> short_reported{false};

}  // namespace

bool may_start_thread() {
  long left = starts_left.load(std::memory_order_relaxed);
  // A failed exchange reloads left and retries; with 2 left, a start leaves 1, and at 0 every
  // start is refused.
  while (left >= 0) {
    if (left == 0) return false;
    if (starts_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}

void limit_thread_starts(long starts) { starts_left.store(starts < 0 ? -1 : starts, std::memory_order_relaxed); }

void report_short_start(std::string_view what, std::size_t started, std::size_t wanted, int error) {
  if (short_reported.exchange(true, std::memory_order_relaxed)) return;
  ZORV_LOG(log::Level::Warn, kTarget,
           "Cannot start every thread; the work goes on with those that started what=" + std::string(what) +
               " started=" + std::to_string(started) + " wanted=" + std::to_string(wanted) +
               " error=" + text::os_error(error));
}

// Re-arms the warning for the next short start.
void report_whole_start() { short_reported.store(false, std::memory_order_relaxed); }

}  // namespace zorv::rt::detail
