#include "runtime/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace zorv::rt {

struct AsyncMutex::State {
  std::mutex mu;
  bool locked = false;
  detail::WaitList waiters;

  // With `mu` held and the lock owned: gives it to the oldest waiter or
  // frees it.
  void release(detail::Wakeups& wake) {
    if (!wake.add_one(waiters)) locked = false;
  }
};

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    state_ = std::move(o.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  auto st = std::move(state_);
  state_.reset();
  if (!st) return;
  detail::Wakeups wake;
  std::lock_guard lk(st->mu);
  st->release(wake);
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (!st->locked) {
      st->locked = true;
      co_return Guard(st);
    }
  }
  auto node = std::make_shared<detail::WaitNode>();
  // A waiter is only ever woken by being handed the lock; `ready` takes a
  // lock freed since the check above, unless others queued first. Named,
  // not awaited in place: the lambda would be kept in the coroutine's frame,
  // a type g++ 12 wrongly treats as having linkage (-Wsubobject-linkage).
  auto wait = detail::async_wait(
      std::shared_ptr<std::mutex>(st, &st->mu), st->waiters, node,
      [s = st.get()] {
        if (s->locked || !s->waiters.empty()) return false;
        s->locked = true;
        return true;
      },
      boost::asio::use_awaitable);
  co_await std::move(wait);
  {
    detail::Wakeups wake;
    std::lock_guard lk(st->mu);
    if (node->cancel_requested) {
      st->release(wake);
      detail::throw_aborted();
    }
  }
  co_return Guard(st);
}

}  // namespace zorv::rt
