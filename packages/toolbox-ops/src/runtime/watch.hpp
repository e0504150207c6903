#pragma once
// A single-value channel: senders replace the value, receivers learn that it
// changed since they last looked. Intermediate values may be skipped.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace zorv::rt {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  WaitList waiters;
};

// Shared by all copies of one sender; its end closes the channel.
template <class T>
struct WatchSenderLife {
  std::shared_ptr<WatchState<T>> st;
  explicit WatchSenderLife(std::shared_ptr<WatchState<T>> s) : st(std::move(s)) {}
  WatchSenderLife(const WatchSenderLife&) = delete;
  WatchSenderLife& operator=(const WatchSenderLife&) = delete;
  ~WatchSenderLife() {
    Wakeups wake;
    std::lock_guard lk(st->mu);
    st->closed = true;
    wake.add_all(st->waiters);
  }
};

}  // namespace detail

template <class T>
struct WatchReceiver;

template <class T>
struct WatchSender;

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

template <class T>
struct WatchSender {
  // Stores `v` whether or not anyone listens and wakes the waiting receivers.
  void send_replace(T v) const {
    auto& st = *life_->st;
    // The old value dies after the lock is released: its destructor may do
    // anything.
    std::optional<T> old;
    detail::Wakeups wake;
    std::lock_guard lk(st.mu);
    old.emplace(std::exchange(st.value, std::move(v)));
    ++st.version;
    wake.add_all(st.waiters);
  }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchSenderLife<T>> l) : life_(std::move(l)) {}
  std::shared_ptr<detail::WatchSenderLife<T>> life_;
};

template <class T>
struct WatchReceiver {
  // True once the value's version differs from the last one this receiver
  // saw (and marks it seen); false once every sender is gone and nothing new
  // was stored. Cancellable: a cancelled wait marks nothing seen.
  boost::asio::awaitable<bool> changed() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lk(st->mu);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->closed) co_return false;
      }
      auto node = std::make_shared<detail::WaitNode>();
      co_await detail::async_wait(
          std::shared_ptr<std::mutex>(st, &st->mu), st->waiters, node,
          [s = st.get(), seen = seen_] { return s->version != seen || s->closed; },
          boost::asio::use_awaitable);
      std::lock_guard lk(st->mu);
      if (node->cancel_requested) detail::throw_aborted();
    }
  }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  // The version of the current value (0 for the initial one, +1 per store).
  std::uint64_t version() const {
    std::lock_guard lk(st_->mu);
    return st_->version;
  }

  // The version this receiver last saw through changed().
  std::uint64_t seen_version() const { return seen_; }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U initial);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : st_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(std::make_shared<detail::WatchSenderLife<T>>(st));
  WatchReceiver<T> rx(std::move(st));
  return {std::move(tx), std::move(rx)};
}

}  // namespace zorv::rt
