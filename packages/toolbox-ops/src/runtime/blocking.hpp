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
  // The work, with everything it holds let go of.
  virtual void run() noexcept = 0;
  // Tells whoever waits for it that it is done; never blocks. The pool
  // calls it once the thread that ran the job counts as free: a caller that
  // gives more work on hearing of this job's end then finds that thread
  // instead of making the pool start one more (which a process's thread
  // limit may refuse to what comes next, a command's own process).
  virtual void finish() noexcept {}
};

// A job run where it was asked for: the pool could not take it.
inline void run_here(PoolJob& job) noexcept {
  job.run();
  job.finish();
}

inline constexpr std::size_t kBlockingPoolMax = 512;
// Threads that work given at once may have beyond the pool's bound, each
// for one job.
inline constexpr std::size_t kAtOnceBeyondMax = 2;

enum class Start {
  Queued,  // waits in the queue while every thread is busy
  AtOnce,  // taken by a thread now, or not at all
  // For spawn only: AtOnce, else Queued behind busy threads, else (no
  // thread at all, none can start) run by the caller.
  AtOnceOrQueued,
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
      : st_(std::move(st)), f_(std::in_place, std::move(f)), id_(id) {}

  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        (*f_)();
        out_.emplace();
      } else {
        out_.emplace((*f_)());
      }
    } catch (...) {
      out_.emplace(current_panic(id_));
    }
    // What the work held (files, children) goes before its caller hears,
    // and so does its outcome when the caller has gone (only this job holds
    // the state): neither may block the thread once it counts as free.
    try {
      f_.reset();
      if (st_.use_count() == 1) out_.reset();
    } catch (...) {
    }
  }

  void finish() noexcept override {
    if (!out_) return;
    Wakeups wake;
    std::lock_guard lk(st_->mu);
    st_->outcome = std::move(out_);
    wake.add_all(st_->waiters);
  }

 private:
  std::shared_ptr<BlockingState<R>> st_;
  std::optional<F> f_;
  std::optional<JoinOutcome<R>> out_;
  std::uint64_t id_;
};

}  // namespace detail

namespace detail {

template <class R>
boost::asio::awaitable<JoinOutcome<R>> run_job(std::unique_ptr<PoolJob> job, std::shared_ptr<BlockingState<R>> st,
                                               std::uint64_t id, Start start) {
  int err = submit_blocking(job, start == Start::Queued ? Start::Queued : Start::AtOnce);
  if (err != 0 && start == Start::AtOnceOrQueued) err = submit_blocking(job, Start::Queued);
  if (err != 0) {
    if (start == Start::Queued) co_return JoinOutcome<R>(Panic{id, std::nullopt, err});
    run_here(*job);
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

// The same, but where every thread the pool may have is busy `f` waits in
// the queue (cancellable, as with spawn_blocking) instead of running here:
// for work that may itself stall, which the caller's thread must not hold,
// and that still runs here when the pool has no thread at all.
template <class F>
boost::asio::awaitable<JoinOutcome<std::invoke_result_t<F&>>> spawn_blocking_at_once_or_queued(F f) {
  return detail::spawn(std::move(f), detail::Start::AtOnceOrQueued);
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
  if (detail::submit_blocking(job) != 0) detail::run_here(*job);
}

// Runs `f` on the blocking pool and returns at once, nobody waiting for it,
// as detach_blocking does, but never here: where the pool has no thread and
// can start none, `f` is dropped unrun and the Panic of the task that never
// ran is returned. For work that may stall, which the caller's thread (the
// runtime's) must not do even when the pool cannot take it.
template <class F>
std::optional<Panic> try_detach_blocking(F f) {
  std::unique_ptr<detail::PoolJob> job =
      std::make_unique<detail::DetachedJob<F>>(std::make_shared<F>(std::move(f)));
  const int err = detail::submit_blocking(job);
  if (err == 0) return std::nullopt;
  return Panic{detail::next_blocking_task_id(), std::nullopt, err};
}

// Lets go of `value` on the blocking pool: its destructor may close a file
// (a close can wait on a flush of a network or user-space file system) or
// remove a name, and must not hold up the thread that drops it. As with
// detach_blocking, only a pool that has no thread and can start none leaves
// that to this thread.
template <class T>
void release_on_pool(T value) {
  detach_blocking([held = std::make_unique<T>(std::move(value))]() mutable { held.reset(); });
}

// `value` shared, let go of on the blocking pool (release_on_pool) by
// whichever owner drops it last, on whatever thread.
template <class T>
std::shared_ptr<T> pool_released(T value) {
  return std::shared_ptr<T>(new T(std::move(value)),
                            [](T* held) { release_on_pool(std::unique_ptr<T>(held)); });
}

}  // namespace zorv::rt
