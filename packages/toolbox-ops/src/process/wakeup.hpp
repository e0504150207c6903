#pragma once
// Waiting for the first of several events without losing any: the events
// raced here are wake-ups (a descriptor became readable, a time came), and
// the caller looks at what actually happened afterwards, in the order of
// priority it wants. Nothing a losing branch had already done is undone.
#include <chrono>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorv::process {

// One branch of a race: makes the wait when the race starts. (Each wait is
// made inside the coroutine that awaits it; an awaitable made in one
// coroutine and awaited inside another spawned one breaks with g++ 12.)
using Wakeup = std::function<boost::asio::awaitable<void>()>;

// Runs every branch at once and completes when the first one has; the rest
// are cancelled and have ended when this returns, so branches may refer to
// the caller's locals. A branch that fails counts as completed.
//
// The caller must run on a strand, and so must anything that cancels this
// wait: Asio delivers the cancellation of the losing branches on their
// executor, and from another thread it would race with their running.
boost::asio::awaitable<void> first_of(std::vector<Wakeup> branches);

// Completes at `at` (at once when it has passed). Cancellable.
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at);

}  // namespace zorv::process
