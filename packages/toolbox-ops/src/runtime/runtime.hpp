#pragma once
// The I/O runtime: one io_context run by a fixed set of threads, no strand.
// Everything shared between coroutines guards itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/frame_linkage.hpp"

namespace zorv::rt {

class Runtime {
 public:
  // Two: see runtime.cpp.
  static std::size_t default_threads();

  explicit Runtime(std::size_t threads = default_threads());
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context and joins its threads; coroutines still suspended
  // are not resumed. Waits for wake-ups that other threads (the blocking
  // pool) are still posting; a waiter of ours that another thread fires
  // later is not resumed, and what its coroutine held is kept, not freed.
  ~Runtime();

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }

  // Runs `a` on the runtime and blocks the calling thread until it ends,
  // returning its value or rethrowing its exception. Throws
  // std::logic_error when called from one of the runtime's own threads,
  // where it could wait for itself.
  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    if (ctx_.get_executor().running_in_this_thread()) {
      throw std::logic_error("Runtime::block_on called from a runtime thread");
    }
    std::promise<T> done;
    auto result = done.get_future();
    boost::asio::co_spawn(ctx_, drive(std::move(a), std::move(done)), boost::asio::detached);
    return result.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> drive(boost::asio::awaitable<T> a, std::promise<T> done) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        done.set_value();
      } else {
        done.set_value(co_await std::move(a));
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
    ZORV_FRAME_LINKAGE_WARNING_OFF
  }
  ZORV_FRAME_LINKAGE_WARNING_ON

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zorv::rt
