#include "runtime/blocking.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "text/text.hpp"

namespace zorv::rt {

std::string Panic::describe() const {
  std::string s = "task " + std::to_string(task_id);
  if (start_error) return s + " could not start a thread: " + text::os_error(*start_error);
  s += " panicked";
  if (message) {
    s += " with message ";
    s += text::debug_quote(*message);
  }
  return s;
}

Panic current_panic(std::uint64_t task_id) {
  try {
    throw;
  } catch (const std::exception& e) {
    return Panic{task_id, text::exception_text(e), std::nullopt};
  } catch (...) {
    return Panic{task_id, std::nullopt, std::nullopt};
  }
}

namespace detail {
namespace {

constexpr std::string_view kTarget = "zorv_toolbox_ops::runtime::blocking";

class Pool {
 public:
  int submit(std::unique_ptr<PoolJob>& job, Start start) {
    std::unique_lock lk(mu_);
    if (refusal_ != 0) {
      if (let_through_ == 0) return refusal_;
      --let_through_;
    }
    if (start == Start::AtOnce) return submit_at_once(job, lk);
    queue_.push_back(std::move(job));
    // Idle threads not yet woken each take one queued job.
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
      // Woken after the unlock, the thread does not wake only to wait for
      // the lock.
      lk.unlock();
      cv_.notify_one();
      return 0;
    }
    ++threads_;
    int err = 0;
    try {
      std::thread([this] { work(); }).detach();
      starved_ = false;
      return 0;
    } catch (const std::system_error& e) {
      err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    --threads_;
    const std::size_t running = threads_;
    // Queued work is picked up by a running thread; with none there is
    // nobody to run it, and its caller must hear so at once.
    if (running == 0) {
      job = std::move(queue_.back());
      queue_.pop_back();
    }
    const bool first = !std::exchange(starved_, true);
    lk.unlock();
    if (running == 0) {
      ZORV_LOG(log::Level::Error, kTarget,
               "Blocking pool cannot start a thread; task not run error=" + text::os_error(err));
    } else if (first) {
      ZORV_LOG(log::Level::Warn, kTarget,
               "Blocking pool cannot start a thread; work waits for a busy one threads=" + std::to_string(running) +
                   " error=" + text::os_error(err));
    }
    return running == 0 ? err : 0;
  }

  std::size_t threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

  std::size_t limit(std::size_t max_threads) {
    std::lock_guard lk(mu_);
    return std::exchange(max_threads_, max_threads);
  }

  void refuse(int err, std::size_t after) {
    std::lock_guard lk(mu_);
    refusal_ = err;
    let_through_ = after;
  }

 private:
  static constexpr std::chrono::seconds kKeepAlive{10};

  // Hands the job to an idle thread, or to a thread started for it that
  // runs it first; with every thread the pool may have busy, to one of a
  // few threads beyond them that end with their job (the pool's bound is
  // kept, but work that must not wait still gets a thread when the pool is
  // held by calls stuck on a mount). Else it is left with the caller
  // (EBUSY, or the errno of a refused start) and nothing is queued.
  int submit_at_once(std::unique_ptr<PoolJob>& job, std::unique_lock<std::mutex>& lk) {
    // Idle threads not yet woken each take one queued job: one is left for
    // this one.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(job));
      lk.unlock();
      cv_.notify_one();
      return 0;
    }
    const bool in_pool = threads_ < max_threads_;
    if (!in_pool && beyond_ >= kAtOnceBeyondMax) return EBUSY;
    ++(in_pool ? threads_ : beyond_);
    // The thread owns the job only once it exists: a start that fails
    // leaves it with the caller.
    PoolJob* own = job.get();
    int err = 0;
    try {
      std::thread([this, own, in_pool] {
        std::unique_ptr<PoolJob> first(own);
        if (in_pool) {
          work(std::move(first));
        } else {
          run_here(*first);
          std::lock_guard done(mu_);
          --beyond_;
        }
      }).detach();
      (void)job.release();
      starved_ = false;
      return 0;
    } catch (const std::system_error& e) {
      err = e.code().value() != 0 ? e.code().value() : EAGAIN;
    }
    --(in_pool ? threads_ : beyond_);
    const std::size_t running = threads_ + beyond_;
    const bool first = !std::exchange(starved_, true);
    lk.unlock();
    if (first) {
      ZORV_LOG(log::Level::Warn, kTarget,
               "Blocking pool cannot start a thread; work that cannot wait runs where it was asked for threads=" +
                   std::to_string(running) + " error=" + text::os_error(err));
    }
    return err;
  }

  // Runs `job` with `lk` unlocked, and returns with it locked. The thread
  // counts as idle while the job's caller is told, so that work the caller
  // gives on hearing of it is queued for this thread, not given a new one.
  void run_job(std::unique_ptr<PoolJob> job, std::unique_lock<std::mutex>& lk) {
    job->run();
    lk.lock();
    ++idle_;
    lk.unlock();
    job->finish();
    job.reset();
    lk.lock();
    --idle_;
  }

  void work(std::unique_ptr<PoolJob> first = nullptr) {
    std::unique_lock lk(mu_, std::defer_lock);
    if (first) {
      run_job(std::move(first), lk);
    } else {
      lk.lock();
    }
    for (;;) {
      while (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        run_job(std::move(job), lk);
      }
      ++idle_;
      bool got = cv_.wait_for(lk, kKeepAlive, [this] { return !queue_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<PoolJob>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  // Threads beyond max_threads_ that run one job given at once, then end.
  std::size_t beyond_ = 0;
  std::size_t max_threads_ = kBlockingPoolMax;
  // A start has failed since the last one that worked: warned once.
  bool starved_ = false;
  // For tests (refuse_blocking_threads): the errno every start fails with
  // once `let_through_` more jobs have come; 0 when starts are not refused.
  int refusal_ = 0;
  std::size_t let_through_ = 0;
};

// Never destroyed: detached workers may still be waiting on it at exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::atomic<std::uint64_t> g_next_task_id{1};

}  // namespace

int submit_blocking(std::unique_ptr<PoolJob>& job, Start start) { return pool().submit(job, start); }

std::uint64_t next_blocking_task_id() {
  return g_next_task_id.fetch_add(1, std::memory_order_relaxed);
}

std::size_t blocking_pool_threads() { return pool().threads(); }

std::size_t limit_blocking_pool(std::size_t max_threads) { return pool().limit(max_threads); }

void refuse_blocking_threads(int err, std::size_t after) { pool().refuse(err, after); }

}  // namespace detail
}  // namespace zorv::rt
