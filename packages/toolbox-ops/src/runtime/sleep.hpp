#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace zorv::rt {

// Suspends the calling coroutine for `d` on its own executor. Cancellable.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace zorv::rt
