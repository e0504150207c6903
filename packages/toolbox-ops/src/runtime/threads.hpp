#pragma once
// Threads that share one piece of work (the searches' threads): as many as
// can be started, up to the number wanted. A limit on processes and threads,
// or on address space, may let some start and refuse the next; the work then
// goes on with those that started, instead of the refusal unwinding past
// threads that are running (which ends the process).
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace zorv::rt {

namespace detail {
// False when a start is to fail as if the system had refused it (a test's
// limit, below).
bool may_start_thread();
// Logs a start that failed, once until a later group starts whole.
void report_short_start(std::string_view what, std::size_t started, std::size_t wanted, int error);
void report_whole_start();
}  // namespace detail

// Starts up to `n` threads, the i-th running `body(i)` (each with its own
// copy of `body`), appended to `into`. Stops at the first start that fails
// and returns its errno, 0 when all started; the threads that did start
// are in `into`, to be joined. `what` names the work in the warning that
// a short start logs. Throws only before any thread has started (no memory
// for `into`).
template <class F>
int start_threads(std::vector<std::thread>& into, std::size_t n, const F& body, std::string_view what) {
  into.reserve(into.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    int error = 0;
    if (!detail::may_start_thread()) {
      error = EAGAIN;
    } else {
      try {
        into.emplace_back(body, i);
        continue;
      } catch (const std::system_error& e) {
        error = e.code().value() != 0 ? e.code().value() : EAGAIN;
      }
    }
    detail::report_short_start(what, i, n, error);
    return error;
  }
  detail::report_whole_start();
  return 0;
}

namespace detail {
// For tests: from now on only `starts` more threads start through
// start_threads, the rest fail with EAGAIN; a negative value lifts the limit.
void limit_thread_starts(long starts);
}  // namespace detail

}  // namespace zorv::rt
