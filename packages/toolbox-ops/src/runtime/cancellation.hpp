#pragma once
// A shared "stop" flag that coroutines can wait on, arranged in a tree:
// firing a token fires every token derived from it, never its parent.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <functional>

#include <memory>

namespace zorv::rt {

class CancellationToken {
 public:
  // A new, unfired token with no parent.
  CancellationToken();

  // Fires the token: wakes every waiter (by post) and fires every child.
  // Idempotent; safe from any thread, with any lock held.
  void cancel() const;
  bool is_cancelled() const;

  // A token fired when this one fires, or on its own. A child of a fired
  // token starts fired.
  CancellationToken child() const;

  // Completes once the token is fired (at once if it already is). Meant to be
  // raced with `||`: the losing wait leaves no trace.
  boost::asio::awaitable<void> cancelled() const;
  // The same wait without a coroutine, for races where the caller looks at
  // is_cancelled() afterwards anyway: `done` runs on `ex` (always by post)
  // once the token is fired, or once the wait is cancelled through `slot`.
  void async_wait_fired(const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
                        std::function<void()> done) const;

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> s);
  std::shared_ptr<State> state_;
};

}  // namespace zorv::rt
