#include "runtime/runtime.hpp"

#include <algorithm>

#include "runtime/wait_list.hpp"

namespace zorv::rt {

std::size_t Runtime::default_threads() {
  // One thread: blocking work has its own pool and HTTP its own thread, and
  // what runs here is short steps between I/O waits. A second I/O thread
  // only added futex wake-ups per message (each post may wake an idle
  // thread) and no throughput.
  return 1;
}

Runtime::Runtime(std::size_t threads)
    : ctx_(static_cast<int>(std::max<std::size_t>(1, threads))),
      work_(ctx_.get_executor()) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  } catch (...) {
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
  // A thread that has just woken one of our coroutines may not be out of
  // post() yet; the io_context must outlive that.
  while (detail::posts_in_flight() != 0) std::this_thread::yield();
}

}  // namespace zorv::rt
