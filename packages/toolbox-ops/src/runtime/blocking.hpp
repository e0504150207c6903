#pragma once
// Runs blocking work (file system, child processes, CPU-heavy parsing) off
// the I/O threads, on a process-wide pool: threads are created on demand up
// to 512, an idle one exits after about 10 s, and work waits in one FIFO
// queue when all are busy. Work that must not wait behind whatever holds
// the pool (spawn_blocking_at_once) is run by a thread at once or by its
// caller.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/frame_linkage.hpp"
#include "runtime/wait_list.hpp"

namespace zorv::rt {

// What a blocking task that threw leaves behind, or one that never ran
// because the pool had no thread and could not start one.
struct Panic {
  std::uint64_t task_id = 0;
  // what() of a std::exception; nothing for anything else thrown.
  std::optional<std::string> message;
  // The errno of the failed thread start, for a task that never ran.
  std::optional<int> start_error;

  // `task 7 panicked with message "boom"`, the message quoted and escaped as
  // text::debug_quote does; `task 7 panicked` without a message; `task 7
  // could not start a thread: Resource temporarily unavailable (os error
  // 11)` for one that never ran.
  std::string describe() const;
};

// The Panic of the exception being handled (only inside a handler).
Panic current_panic(std::uint64_t task_id);

// Either the task's value or its Panic.
template <class R>
class JoinOutcome {
 public:
  JoinOutcome(R value) : v_(std::in_place_index<0>, std::move(value)) {}
  JoinOutcome(Panic p) : v_(std::in_place_index<1>, std::move(p)) {}

  bool ok() const { return v_.index() == 0; }
  bool is_panic() const { return v_.index() == 1; }

  // Throw std::bad_variant_access when the other alternative is held.
  R& value() & { return std::get<0>(v_); }
  const R& value() const& { return std::get<0>(v_); }
  R&& value() && { return std::get<0>(std::move(v_)); }
  const Panic& panic() const { return std::get<1>(v_); }

 private:
  std::variant<R, Panic> v_;
};

template <>
class JoinOutcome<void> {
 public:
  JoinOutcome() = default;
  JoinOutcome(Panic p) : panic_(std::move(p)) {}

  bool ok() const { return !panic_; }
  bool is_panic() const { return panic_.has_value(); }
  // Throws std::bad_optional_access when the task succeeded.
  const Panic& panic() const { return panic_.value(); }

 private:
  std::optional<Panic> panic_;
};

namespace detail {

class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void run() noexcept = 0;
};

inline constexpr std::size_t kBlockingPoolMax = 512;
// Threads that work given at once may have beyond the pool's bound, each
// for one job.
inline constexpr std::size_t kAtOnceBeyondMax = 2;

enum class Start {
  Queued,  // waits in the queue while every thread is busy
  AtOnce,  // taken by a thread now, or not at all
};

// Queued: queues `job` and returns 0; when no thread exists and none can be
// started the job is left with the caller and the errno of the failed start
// is returned (and logged). AtOnce: returns 0 once an idle thread, or one
// started for it (beyond the bound if need be), has the job; otherwise
// leaves it with the caller and returns EBUSY (those beyond the bound busy
// too) or the errno of the failed start, queueing nothing.
int submit_blocking(std::unique_ptr<PoolJob>& job, Start start = Start::Queued);
std::uint64_t next_blocking_task_id();
// Threads the pool has now, busy or idle.
std::size_t blocking_pool_threads();
// For tests: the most threads the pool may have from now on (threads it
// has beyond that are left to end); returns the limit before.
std::size_t limit_blocking_pool(std::size_t max_threads);
// For tests: once `after` more pieces of work have been given to it, the
// pool acts as one with no thread that can start none, each start failing
// with `err` (nothing is queued or handed to a thread), until this is
// called again with `err` 0.
void refuse_blocking_threads(int err, std::size_t after = 0);

template <class R>
struct BlockingState {
  std::mutex mu;
  std::optional<JoinOutcome<R>> outcome;
  WaitList waiters;
};

template <class F, class R>
class BlockingJob final : public PoolJob {
 public:
  BlockingJob(std::shared_ptr<BlockingState<R>> st, F f, std::uint64_t id)
      : st_(std::move(st)), f_(std::move(f)), id_(id) {}

  void run() noexcept override {
    std::optional<JoinOutcome<R>> out;
    try {
      if constexpr (std::is_void_v<R>) {
        f_();
        out.emplace();
      } else {
        out.emplace(f_());
      }
    } catch (...) {
      out.emplace(current_panic(id_));
    }
    Wakeups wake;
    std::lock_guard lk(st_->mu);
    st_->outcome = std::move(out);
    wake.add_all(st_->waiters);
  }

 private:
  std::shared_ptr<BlockingState<R>> st_;
  F f_;
  std::uint64_t id_;
};

}  // namespace detail

namespace detail {

template <class R>
boost::asio::awaitable<JoinOutcome<R>> run_job(std::unique_ptr<PoolJob> job, std::shared_ptr<BlockingState<R>> st,
                                               std::uint64_t id, Start start) {
  if (const int err = submit_blocking(job, start); err != 0) {
    if (start == Start::Queued) co_return JoinOutcome<R>(Panic{id, std::nullopt, err});
    job->run();
  } else {
    co_await async_wait(std::shared_ptr<std::mutex>(st, &st->mu), st->waiters, std::make_shared<WaitNode>(),
                        [s = st.get()] { return s->outcome.has_value(); }, boost::asio::use_awaitable);
  }
  std::lock_guard lk(st->mu);
  co_return std::move(*st->outcome);
  ZORV_FRAME_LINKAGE_WARNING_OFF
}
ZORV_FRAME_LINKAGE_WARNING_ON

// Not a coroutine: `f` goes straight into its job, so no coroutine frame
// holds it. g++ 12 gives a frame external linkage even where its function
// has none, and warns (-Wsubobject-linkage) for a lambda or a type of an
// unnamed namespace kept in it.
template <class F>
boost::asio::awaitable<JoinOutcome<std::invoke_result_t<F&>>> spawn(F f, Start start) {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "a blocking task returns its result by value");
  auto st = std::make_shared<BlockingState<R>>();
  const auto id = next_blocking_task_id();
  std::unique_ptr<PoolJob> job = std::make_unique<BlockingJob<F, R>>(st, std::move(f), id);
  return run_job<R>(std::move(job), std::move(st), id, start);
}

}  // namespace detail

// Runs `f` on the blocking pool and completes, by post to the awaiting
// coroutine's executor, with its value or its Panic. Cancellable; `f` always
// runs to its end, and if the awaiting coroutine was cancelled or destroyed
// meanwhile its outcome is dropped.
template <class F>
boost::asio::awaitable<JoinOutcome<std::invoke_result_t<F&>>> spawn_blocking(F f) {
  return detail::spawn(std::move(f), detail::Start::Queued);
}

// The same, but only on a thread that takes `f` at once, an idle one or
// one started for it: where none can be had (the system refuses a thread,
// or even the few threads beyond the pool's bound are busy), `f` runs here,
// on the caller's thread, before this completes. For short work that the
// caller could do itself but would rather not, and that must not wait
// behind whatever holds the pool.
template <class F>
boost::asio::awaitable<JoinOutcome<std::invoke_result_t<F&>>> spawn_blocking_at_once(F f) {
  return detail::spawn(std::move(f), detail::Start::AtOnce);
}

namespace detail {

template <class F>
class DetachedJob final : public PoolJob {
 public:
  explicit DetachedJob(std::shared_ptr<F> f) : f_(std::move(f)) {}
  void run() noexcept override {
    try {
      (*f_)();
    } catch (...) {
    }
  }

 private:
  std::shared_ptr<F> f_;
};

}  // namespace detail

// Runs `f` on the blocking pool and returns at once, nobody waiting for it:
// for clean-up, such as closing a file, that must not hold up whichever
// thread drops the last handle. What `f` throws is dropped. Only when the
// pool has no thread and cannot start one does `f` run here instead.
template <class F>
void detach_blocking(F f) {
  auto shared = std::make_shared<F>(std::move(f));
  std::unique_ptr<detail::PoolJob> job = std::make_unique<detail::DetachedJob<F>>(shared);
  if (detail::submit_blocking(job) != 0) job->run();
}

}  // namespace zorv::rt
