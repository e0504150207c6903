#pragma once
// The one way every runtime primitive parks a coroutine: a FIFO list of
// waiters guarded by the owning object's mutex.
//
// Rules the primitives rely on:
// - A waiter is completed by being unlinked under the owner's mutex and then
//   posted to its handler's associated executor once that mutex is released
//   (Wakeups). Nothing here ever runs a handler inline: callers fire tokens
//   while holding their own locks, and an inline resumption would re-enter.
// - Each waiter binds the handler's per-operation cancellation slot. A
//   cancellation that finds the waiter still queued unlinks it and completes
//   it with operation_aborted. A cancellation that comes after the waiter was
//   woken only sets `cancel_requested`, which the resumed coroutine checks
//   under the same mutex so it can give back what it was handed (a lock, a
//   channel slot) or leave an item queued instead of taking it for a caller
//   that has gone.
// - The cancellation handler holds weak references only: it may be called
//   long after the wait ended (Asio leaves it in the slot until the next
//   operation replaces it), or after the owner is gone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zorv::rt::detail {

namespace asio = boost::asio;

// Whether an execution context still exists, for threads that do not run
// it. A waiter parked by a coroutine of a runtime may be woken by a thread of
// its own (a blocking-pool worker finishing its job, say) after that runtime
// was destroyed: posting to it then, or even dropping the handler, whose
// coroutine frames hold work on it, would touch freed memory.
//
// The gate closes as the context starts shutting down, before its scheduler
// destroys the handlers it still holds: that scheduler drains its queue
// without its lock, and whatever is posted after the drain is destroyed
// only with the scheduler itself, once every other service is gone. A post
// in progress holds the shutdown back until it has returned. The thread
// doing the shutdown still passes until the services are destroyed: the
// handlers it destroys drop and wake others of the same context, which the
// drain then destroys too.
class ContextGate {
 public:
  // Runs `f` and returns true while the context exists; false after. May
  // nest: dropping a handler can drop others bound to the same context.
  template <class F>
  bool while_open(F&& f) {
    users_.fetch_add(1);
    struct Leave {
      std::atomic<int>& users;
      ~Leave() { users.fetch_sub(1); }
    } leave{users_};
    // closer_ is read only once open_ was seen false, which it was written
    // before; ended_ only by the closing thread itself.
    if (!open_.load() && (closer_ != std::this_thread::get_id() || ended_)) return false;
    std::forward<F>(f)();
    return true;
  }

  // Waits for those inside while_open(); later ones find it closed, but for
  // the calling thread until end(). Both sides write their own flag before
  // reading the other's (sequentially consistent), so one of them always
  // sees the other.
  void close() {
    closer_ = std::this_thread::get_id();
    open_.store(false);
    while (users_.load() != 0) std::this_thread::yield();
  }

  // On the thread that closed it, once the context destroys its services.
  void end() { ended_ = true; }

 private:
  std::atomic<int> users_{0};
  std::atomic<bool> open_{true};
  std::thread::id closer_;
  bool ended_ = false;
};

// The gate of `ctx`, made on first use. Call it where `ctx` surely exists:
// on a thread that runs it, say.
std::shared_ptr<ContextGate> gate_of(asio::execution_context& ctx);

// Keeps `p` alive and reachable for the rest of the process: what a dead
// context's handler owns cannot be destroyed safely, and leak checkers
// should not call it lost either.
void keep_forever(std::shared_ptr<void> p);

// A parked completion handler, erased. post() consumes it.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void post(boost::system::error_code ec) = 0;
};

template <class Handler>
class HandlerCompletion final : public Completion {
 public:
  explicit HandlerCompletion(Handler h)
      : HandlerCompletion(asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.untracked),
                          std::move(h)) {}

  ~HandlerCompletion() override {
    if (parts_ && !gate_->while_open([this] { parts_.reset(); })) keep_forever(std::move(parts_));
  }

  void post(boost::system::error_code ec) override {
    // The work count goes with the handler and drops only once it has run,
    // on its own thread: a run() with nothing else to do cannot return in
    // between, and a waker on a foreign thread (a blocking-pool worker) is
    // done with the io_context as soon as post() returns.
    gate_->while_open([&] {
      auto parts = std::move(parts_);
      asio::post(parts->ex, asio::consign(asio::append(std::move(parts->handler), ec), std::move(parts->work)));
    });
    // Otherwise the destructor keeps what is left.
  }

 private:
  using Executor = asio::associated_executor_t<Handler>;
  // Untracked, as posting counts as work by itself.
  using Untracked = std::decay_t<decltype(asio::prefer(std::declval<Executor>(),
                                                       asio::execution::outstanding_work.untracked))>;
  using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Untracked>(),
                                                     asio::execution::outstanding_work.tracked))>;
  // The executor too passes the gate: untracked or not, a strand's holds its
  // implementation, whose last release locks its service.
  struct Parts {
    Untracked ex;
    Tracked work;
    Handler handler;
  };

  // `h` by reference: read for `ex` before it is moved from.
  HandlerCompletion(Untracked ex, Handler&& h)
      : gate_(gate_of(asio::query(ex, asio::execution::context))),
        parts_(std::make_unique<Parts>(
            Parts{ex, asio::prefer(ex, asio::execution::outstanding_work.tracked), std::move(h)})) {}

  std::shared_ptr<ContextGate> gate_;
  std::unique_ptr<Parts> parts_;
};

class WaitList;

struct WaitNode {
  // Everything below is guarded by the owner's mutex.
  std::unique_ptr<Completion> completion;
  bool linked = false;
  bool cancel_requested = false;
  // Free for the owner: why the waiter was woken (granted, closed...).
  std::uint8_t outcome = 0;

 private:
  friend class WaitList;
  std::list<std::shared_ptr<WaitNode>>::iterator pos_;
};

class WaitList {
 public:
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  void push(std::shared_ptr<WaitNode> n) {
    n->linked = true;
    nodes_.push_back(std::move(n));
    nodes_.back()->pos_ = std::prev(nodes_.end());
  }

  // Unlinks the oldest waiter; null when there is none.
  std::shared_ptr<WaitNode> pop_front() {
    if (nodes_.empty()) return nullptr;
    auto n = std::move(nodes_.front());
    nodes_.pop_front();
    n->linked = false;
    return n;
  }

  void remove(WaitNode& n) {
    if (!n.linked) return;
    n.linked = false;
    nodes_.erase(n.pos_);
  }

 private:
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Completions collected under a lock and posted when this object dies.
// Declare it before the lock so that it outlives the lock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() { flush(); }

  // `n` must already be unlinked.
  void add(WaitNode& n, boost::system::error_code ec = {}) {
    if (n.completion) pending_.emplace_back(std::move(n.completion), ec);
  }

  // Unlinks and adds every waiter of `list`, setting each one's outcome.
  void add_all(WaitList& list, std::uint8_t outcome = 0,
               boost::system::error_code ec = {}) {
    while (auto n = list.pop_front()) {
      n->outcome = outcome;
      add(*n, ec);
    }
  }

  // Unlinks and adds the oldest waiter; false when there was none.
  bool add_one(WaitList& list, std::uint8_t outcome = 0) {
    auto n = list.pop_front();
    if (!n) return false;
    n->outcome = outcome;
    add(*n);
    return true;
  }

  void flush() {
    if (pending_.empty()) return;
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [c, ec] : pending) c->post(ec);
  }

 private:
  std::vector<std::pair<std::unique_ptr<Completion>, boost::system::error_code>> pending_;
};

// Installed in the waiting handler's cancellation slot.
class CancelWaiter {
 public:
  CancelWaiter(std::weak_ptr<std::mutex> mu, WaitList* list, std::weak_ptr<WaitNode> node)
      : mu_(std::move(mu)), list_(list), node_(std::move(node)) {}

  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto mu = mu_.lock();  // keeps the owner, and so the list, alive
    auto node = node_.lock();
    if (!mu || !node) return;
    Wakeups wake;
    std::lock_guard lk(*mu);
    node->cancel_requested = true;
    if (node->linked) {
      list_->remove(*node);
      wake.add(*node, asio::error::operation_aborted);
    }
  }

 private:
  std::weak_ptr<std::mutex> mu_;
  WaitList* list_;
  std::weak_ptr<WaitNode> node_;
};

// Parks `node` on `list` until someone wakes it. `mu` must point into the
// object that owns `list` (an aliasing shared_ptr), so that holding it keeps
// the list alive. `ready` runs under the lock when the wait starts: when it
// returns true the wait completes at once (still by post) without queueing,
// which closes the gap between a caller's own check and the wait.
// Completes with success when woken, operation_aborted when cancelled.
template <class Ready, class Token>
auto async_wait(std::shared_ptr<std::mutex> mu, WaitList& list,
                std::shared_ptr<WaitNode> node, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [mu = std::move(mu), list = &list, node = std::move(node),
       ready = std::move(ready)](auto handler) mutable {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        std::unique_ptr<Completion> c = std::make_unique<HandlerCompletion<H>>(std::move(handler));
        Wakeups wake;
        std::lock_guard lk(*mu);
        if (ready()) {
          node->completion = std::move(c);
          wake.add(*node);
          return;
        }
        node->completion = std::move(c);
        list->push(node);
        // Under the lock: once the waiter is visible to others it may be
        // completed and its coroutine move on to a next operation, whose
        // handler this must not overwrite.
        if (slot.is_connected()) {
          slot.template emplace<CancelWaiter>(std::weak_ptr<std::mutex>(mu), list,
                                              std::weak_ptr<WaitNode>(node));
        }
      },
      token);
}

// A handler for async_wait that runs `done` on `ex` however the wait ends,
// woken or cancelled through `slot`: for callers that look at the source
// afterwards anyway, without a coroutine.
inline auto call_when_ended(const asio::any_io_executor& ex, asio::cancellation_slot slot,
                            std::function<void()> done) {
  return asio::bind_cancellation_slot(
      slot, asio::bind_executor(ex, [done = std::move(done)](boost::system::error_code) { done(); }));
}

[[noreturn]] inline void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace zorv::rt::detail
