#include "process/wakeup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv::process {

namespace asio = boost::asio;

namespace {

// A branch that the group cancels ends quietly. Asio's spawn wrapper
// awaits once more after a branch that ended without a context switch
// (cancelled before it began, say), and with cancellation thrown there it
// would throw where nothing catches it; so throwing is on only while the
// branch itself runs, where it unwinds every loop the branch may be in.
asio::awaitable<void> guarded(const Wakeup* branch) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  co_await asio::this_coro::throw_if_cancelled(true);
  try {
    auto wait = (*branch)();
    co_await std::move(wait);
  } catch (...) {
    // Cancelled, or failed: either way this branch is over, and what it
    // was waiting for is looked at again by the caller.
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

}  // namespace

asio::awaitable<void> first_of(std::vector<Wakeup> branches) {
  if (branches.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(branches.size());
  for (auto& b : branches) ops.push_back(asio::co_spawn(ex, guarded(&b), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace zorv::process
