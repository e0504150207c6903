#include "runtime/cancellation.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <vector>

#include "runtime/wait_list.hpp"

namespace zorv::rt {

struct CancellationToken::State {
  std::mutex mu;
  std::atomic<bool> fired{false};
  detail::WaitList waiters;
  // Children register weakly: a dropped child must not be kept alive by its
  // parent. Expired entries are pruned as the list grows.
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 16;

  void fire() {
    std::vector<std::weak_ptr<State>> kids;
    {
      detail::Wakeups wake;
      std::lock_guard lk(mu);
      if (fired.load(std::memory_order_relaxed)) return;
      fired.store(true, std::memory_order_release);
      wake.add_all(waiters);
      kids = std::move(children);
      children.clear();
    }
    // Outside the lock: a child never locks its parent, but keeping one lock
    // at a time makes that impossible to get wrong later.
    for (auto& w : kids) {
      if (auto c = w.lock()) c->fire();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken::CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}

void CancellationToken::cancel() const { state_->fire(); }

bool CancellationToken::is_cancelled() const {
  return state_->fired.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  std::lock_guard lk(state_->mu);
  if (state_->fired.load(std::memory_order_relaxed)) {
    c->fired.store(true, std::memory_order_relaxed);
    return CancellationToken(std::move(c));
  }
  auto& kids = state_->children;
  if (kids.size() >= state_->prune_at) {
    std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->prune_at = std::max<std::size_t>(16, kids.size() * 2);
  }
  kids.push_back(c);
  return CancellationToken(std::move(c));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  auto st = state_;
  if (st->fired.load(std::memory_order_acquire)) co_return;
  // Named, not awaited in place: the lambda would be kept in the coroutine's
  // frame, a type g++ 12 wrongly treats as having linkage
  // (-Wsubobject-linkage).
  auto wait = detail::async_wait(
      std::shared_ptr<std::mutex>(st, &st->mu), st->waiters, std::make_shared<detail::WaitNode>(),
      [&st] { return st->fired.load(std::memory_order_relaxed); }, boost::asio::use_awaitable);
  co_await std::move(wait);
}

void CancellationToken::async_wait_fired(const boost::asio::any_io_executor& ex,
                                         boost::asio::cancellation_slot slot, std::function<void()> done) const {
  auto st = state_;
  detail::async_wait(
      std::shared_ptr<std::mutex>(st, &st->mu), st->waiters, std::make_shared<detail::WaitNode>(),
      [s = st.get()] { return s->fired.load(std::memory_order_relaxed); },
      detail::call_when_ended(ex, slot, std::move(done)));
}

}  // namespace zorv::rt
