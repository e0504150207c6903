/*
 * Suspends the caller by awaiting a steady_timer built on the caller's own executor.
 */
#include "runtime/sleep.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv::rt {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // Cancellation makes this throw operation_aborted.
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace zorv::rt
