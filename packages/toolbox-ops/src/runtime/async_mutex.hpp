#pragma once
// A mutex for coroutines: lock() suspends instead of blocking the thread.
// Waiters get the lock in the order they asked for it.
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace zorv::rt {

class AsyncMutex {
  struct State;

 public:
  // Holds the lock; releasing hands it to the oldest waiter (by post).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept = default;
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    // Releases early; a no-op on an empty or already released guard.
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  // Cancellable: a cancelled waiter leaves the queue, and if the lock had
  // already been handed to it, passes it on.
  boost::asio::awaitable<Guard> lock();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorv::rt
