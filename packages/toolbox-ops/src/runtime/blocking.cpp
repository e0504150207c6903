#include "runtime/blocking.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "text/text.hpp"

namespace zorv::rt {

std::string Panic::describe() const {
  std::string s = "task " + std::to_string(task_id) + " panicked";
  if (message) {
    s += " with message ";
    s += text::debug_quote(*message);
  }
  return s;
}

namespace detail {
namespace {

class Pool {
 public:
  void submit(std::unique_ptr<PoolJob> job) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(job));
    // Idle threads not yet woken each take one queued job.
    if (idle_ >= queue_.size() || threads_ >= kMaxThreads) {
      // Woken after the unlock, the thread does not wake only to wait for
      // the lock.
      lk.unlock();
      cv_.notify_one();
      return;
    }
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (...) {
      --threads_;
      // Queued work is picked up by a running thread; with none there is
      // nobody to run it.
      if (threads_ == 0) {
        queue_.pop_back();
        throw;
      }
    }
  }

  std::size_t threads() {
    std::lock_guard lk(mu_);
    return threads_;
  }

 private:
  static constexpr std::size_t kMaxThreads = 512;
  static constexpr std::chrono::seconds kKeepAlive{10};

  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      while (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        job->run();
        job.reset();
        lk.lock();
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
};

// Never destroyed: detached workers may still be waiting on it at exit.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

std::atomic<std::uint64_t> g_next_task_id{1};

}  // namespace

void submit_blocking(std::unique_ptr<PoolJob> job) { pool().submit(std::move(job)); }

std::uint64_t next_blocking_task_id() {
  return g_next_task_id.fetch_add(1, std::memory_order_relaxed);
}

std::size_t blocking_pool_threads() { return pool().threads(); }

}  // namespace detail
}  // namespace zorv::rt
