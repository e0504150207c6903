// Clean-up handed to the blocking pool: the caller never waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

#include "runtime/blocking.hpp"

namespace {

using namespace std::chrono_literals;

// The job waits up to 5 s for a gate the caller opens only after detach_blocking has returned and
// set returned. A true first value therefore means the job ran after the return, and the thread id
// shows it ran off the test thread.
TEST(DetachBlocking, ReturnsBeforeTheJobRunsOnAPoolThread) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::promise<std::pair<bool, std::thread::id>> seen;
  auto outcome = seen.get_future();
  // A job run in place would find the gate shut and `returned` unset.
  zorv::rt::detach_blocking([opened, returned, &seen] {
    const bool gate_opened = opened.wait_for(5s) == std::future_status::ready;
    seen.set_value({gate_opened && returned->load(), std::this_thread::get_id()});
  });
  returned->store(true);
  gate.set_value();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the job never ran";
  auto [after_return, thread] = outcome.get();
  EXPECT_TRUE(after_return) << "the caller waited for the job";
  EXPECT_NE(thread, std::this_thread::get_id());
}

// A second job follows the throwing one, and its promise being set within 10 s shows that the pool
// went on running jobs after the exception.
TEST(DetachBlocking, WhatAJobThrowsGoesNowhere) {
  zorv::rt::detach_blocking([] { throw std::runtime_error("closing failed"); });
  std::promise<void> next;
  auto ran = next.get_future();
  zorv::rt::detach_blocking([&next] { next.set_value(); });
  EXPECT_EQ(ran.wait_for(10s), std::future_status::ready) << "the pool stopped after a throwing job";
}

}  // namespace
