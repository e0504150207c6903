#include "runtime/task_tracker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/wait_list.hpp"

namespace zorv::rt {

struct TaskTracker::State {
  std::mutex mu;
  std::size_t count = 0;
  bool closed = false;
  std::function<void(std::exception_ptr)> on_exception;
  detail::WaitList waiters;

  bool done() const { return closed && count == 0; }
};

namespace {

// Lives in the tracked coroutine's frame, so the count drops however the
// frame ends.
struct Tracked {
  std::shared_ptr<TaskTracker::State> st;
  explicit Tracked(std::shared_ptr<TaskTracker::State> s) : st(std::move(s)) {
    std::lock_guard lk(st->mu);
    ++st->count;
  }
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    detail::Wakeups wake;
    std::lock_guard lk(st->mu);
    --st->count;
    if (st->done()) wake.add_all(st->waiters);
  }
};

boost::asio::awaitable<void> run_tracked(std::shared_ptr<Tracked> t,
                                          boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  try {
    co_await std::move(task);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::function<void(std::exception_ptr)> hook;
    {
      std::lock_guard lk(t->st->mu);
      hook = t->st->on_exception;
    }
    if (hook) {
      try {
        hook(failure);
      } catch (...) {
      }
    }
  }
}

}  // namespace

TaskTracker::TaskTracker() : state_(std::make_shared<State>()) {}

void TaskTracker::spawn(boost::asio::any_io_executor ex,
                        boost::asio::awaitable<void> task) const {
  // Counted from here on, before the task can start; if co_spawn throws,
  // releasing `t` uncounts it.
  auto t = std::make_shared<Tracked>(state_);
  boost::asio::co_spawn(std::move(ex), run_tracked(std::move(t), std::move(task)),
                        boost::asio::detached);
}

void TaskTracker::set_on_exception(std::function<void(std::exception_ptr)> hook) const {
  std::lock_guard lk(state_->mu);
  state_->on_exception = std::move(hook);
}

std::size_t TaskTracker::len() const {
  std::lock_guard lk(state_->mu);
  return state_->count;
}

void TaskTracker::close() const {
  detail::Wakeups wake;
  std::lock_guard lk(state_->mu);
  state_->closed = true;
  if (state_->done()) wake.add_all(state_->waiters);
}

bool TaskTracker::is_closed() const {
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

boost::asio::awaitable<void> TaskTracker::wait() const {
  auto st = state_;
  {
    std::lock_guard lk(st->mu);
    if (st->done()) co_return;
  }
  // Named, not awaited in place: the lambda would be kept in the coroutine's
  // frame, a type g++ 12 wrongly treats as having linkage
  // (-Wsubobject-linkage).
  auto wait = detail::async_wait(std::shared_ptr<std::mutex>(st, &st->mu), st->waiters,
                                 std::make_shared<detail::WaitNode>(),
                                 [s = st.get()] { return s->done(); }, boost::asio::use_awaitable);
  co_await std::move(wait);
}

}  // namespace zorv::rt
