#pragma once
// Counts the coroutines it spawned so that a shutdown can wait for them.
// It never cancels anything: pair it with a CancellationToken for that.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace zorv::rt {

class TaskTracker {
 public:
  // Copies share the same count.
  TaskTracker();

  // Runs `task` on `ex`, counted until its coroutine frame is gone (normal
  // end, exception, or destruction unrun). Allowed after close().
  // An exception escaping `task` goes to the on_exception hook, if any, and
  // is otherwise dropped: it never reaches the executor.
  void spawn(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) const;

  // Replaces the hook for every task of this tracker that ends from now on.
  // It runs on the task's thread; what it throws is dropped.
  void set_on_exception(std::function<void(std::exception_ptr)> hook) const;

  std::size_t len() const;
  void close() const;
  bool is_closed() const;

  // Completes once the tracker is closed and no task is left.
  // Cancellable.
  boost::asio::awaitable<void> wait() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorv::rt
