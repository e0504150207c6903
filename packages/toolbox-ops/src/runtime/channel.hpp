#pragma once
// A bounded multi-producer, single-consumer queue for coroutines.
//
// Room is handed out first come, first served: a slot freed by the receiver
// goes to the oldest waiting send(), and try_send() reports Full while any
// send() waits, so it cannot overtake them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "runtime/wait_list.hpp"

namespace zorv::rt {

enum class TrySendError { Full, Closed };

// "no available capacity" / "channel closed"
std::string_view describe(TrySendError e);

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // Outcomes of a send waiter.
  static constexpr std::uint8_t kGranted = 1;  // one slot reserved for it
  static constexpr std::uint8_t kClosed = 2;   // the receiver is gone

  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t reserved = 0;  // slots granted to woken senders, not yet filled
  bool senders_gone = false;
  bool receiver_gone = false;
  WaitList recv_waiters;
  WaitList send_waiters;

  bool has_room() const { return queue.size() + reserved < capacity; }

  // Hands free slots to the oldest waiting senders.
  void grant(Wakeups& wake) {
    while (!send_waiters.empty() && has_room()) {
      ++reserved;
      wake.add_one(send_waiters, kGranted);
    }
  }

  void push(T v, Wakeups& wake) {
    queue.push_back(std::move(v));
    wake.add_all(recv_waiters);
  }

  std::optional<T> pop(Wakeups& wake) {
    if (queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(queue.front()));
    queue.pop_front();
    grant(wake);
    return v;
  }
};

// Shared by all copies of one sender; its end closes the channel for the
// receiver.
template <class T>
struct ChannelSenderLife {
  std::shared_ptr<ChannelState<T>> st;
  explicit ChannelSenderLife(std::shared_ptr<ChannelState<T>> s) : st(std::move(s)) {}
  ChannelSenderLife(const ChannelSenderLife&) = delete;
  ChannelSenderLife& operator=(const ChannelSenderLife&) = delete;
  ~ChannelSenderLife() {
    Wakeups wake;
    std::lock_guard lk(st->mu);
    st->senders_gone = true;
    wake.add_all(st->recv_waiters);
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  using TrySendError = rt::TrySendError;

  static std::string_view describe(TrySendError e) { return rt::describe(e); }

  // Never waits. On failure `v` is dropped.
  std::optional<TrySendError> try_send(T v) const {
    auto& st = *life_->st;
    detail::Wakeups wake;
    std::lock_guard lk(st.mu);
    if (st.receiver_gone) return TrySendError::Closed;
    if (!st.send_waiters.empty() || !st.has_room()) return TrySendError::Full;
    st.push(std::move(v), wake);
    return std::nullopt;
  }

  // Waits for room. False when the receiver is gone (then `v` is dropped).
  // Cancellable: a send cancelled while waiting stores nothing and passes any
  // slot it had been handed to the next sender.
  boost::asio::awaitable<bool> send(T v) const {
    auto st = life_->st;
    using State = detail::ChannelState<T>;
    {
      detail::Wakeups wake;
      std::lock_guard lk(st->mu);
      if (st->receiver_gone) co_return false;
      if (st->send_waiters.empty() && st->has_room()) {
        st->push(std::move(v), wake);
        co_return true;
      }
    }
    auto node = std::make_shared<detail::WaitNode>();
    co_await detail::async_wait(
        std::shared_ptr<std::mutex>(st, &st->mu), st->send_waiters, node,
        [s = st.get(), n = node.get()] {
          if (s->receiver_gone) {
            n->outcome = State::kClosed;
            return true;
          }
          if (!s->send_waiters.empty() || !s->has_room()) return false;
          ++s->reserved;
          n->outcome = State::kGranted;
          return true;
        },
        boost::asio::use_awaitable);
    detail::Wakeups wake;
    std::lock_guard lk(st->mu);
    if (node->outcome != State::kGranted) co_return false;
    --st->reserved;
    if (node->cancel_requested) {
      st->grant(wake);
      detail::throw_aborted();
    }
    if (st->receiver_gone) co_return false;
    st->push(std::move(v), wake);
    co_return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelSenderLife<T>> l) : life_(std::move(l)) {}
  std::shared_ptr<detail::ChannelSenderLife<T>> life_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item; nullopt only once every sender is gone and the queue is
  // drained. Cancellable: a cancelled receive takes no item, even one that
  // arrived as it was being cancelled.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      {
        detail::Wakeups wake;
        std::lock_guard lk(st->mu);
        if (auto v = st->pop(wake)) co_return v;
        if (st->senders_gone) co_return std::nullopt;
      }
      auto node = std::make_shared<detail::WaitNode>();
      co_await detail::async_wait(
          std::shared_ptr<std::mutex>(st, &st->mu), st->recv_waiters, node,
          [s = st.get()] { return !s->queue.empty() || s->senders_gone; },
          boost::asio::use_awaitable);
      std::lock_guard lk(st->mu);
      if (node->cancel_requested) detail::throw_aborted();
    }
  }

  // `done` runs on `ex` (always by post) once an item is queued or every
  // sender is gone, or once the wait is cancelled through `slot`. Takes
  // nothing, so a wait that loses a race leaves every item where it was;
  // the caller takes it with try_recv() and tells the end by exhausted().
  void async_ready(const boost::asio::any_io_executor& ex, boost::asio::cancellation_slot slot,
                   std::function<void()> done) {
    auto st = st_;
    detail::async_wait(
        std::shared_ptr<std::mutex>(st, &st->mu), st->recv_waiters, std::make_shared<detail::WaitNode>(),
        [s = st.get()] { return !s->queue.empty() || s->senders_gone; },
        detail::call_when_ended(ex, slot, std::move(done)));
  }

  // Every sender is gone and nothing is left queued.
  bool exhausted() const {
    std::lock_guard lk(st_->mu);
    return st_->senders_gone && st_->queue.empty();
  }

  // The next item if one is queued now.
  std::optional<T> try_recv() {
    detail::Wakeups wake;
    std::lock_guard lk(st_->mu);
    return st_->pop(wake);
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : st_(std::move(s)) {}

  // Closes the channel for the senders and drops what is queued, so that the
  // items' resources go now rather than with the last sender.
  void close() {
    if (!st_) return;
    auto st = std::move(st_);
    st_.reset();
    std::deque<T> dropped;
    detail::Wakeups wake;
    std::lock_guard lk(st->mu);
    st->receiver_gone = true;
    dropped.swap(st->queue);
    wake.add_all(st->send_waiters, detail::ChannelState<T>::kClosed);
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// Throws std::invalid_argument for a capacity of 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("channel capacity must be at least 1");
  auto st = std::make_shared<detail::ChannelState<T>>(capacity);
  Sender<T> tx(std::make_shared<detail::ChannelSenderLife<T>>(st));
  Receiver<T> rx(std::move(st));
  return {std::move(tx), std::move(rx)};
}

}  // namespace zorv::rt
