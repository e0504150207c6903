#include "runtime/runtime.hpp"

#include <algorithm>

#include "runtime/wait_list.hpp"

namespace zorv::rt {

std::size_t Runtime::default_threads() {
  // Blocking work has its own pool; what runs here is short steps between
  // I/O waits, the HTTP client's included. A second thread gave no
  // throughput and cost a futex wake-up or two per message, every idle
  // thread of an io_context being woken for posts (measured on the request
  // path: two threads took 1.6 times the CPU of one per small operation).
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
  // post() yet: the io_context's own destruction waits for it (ContextGate).
}

}  // namespace zorv::rt
