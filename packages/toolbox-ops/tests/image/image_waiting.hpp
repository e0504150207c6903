#pragma once
// Waiting, in the image tests, for what another thread does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace zorv::image_testing {

// Polls `condition` until it holds. A minute without it means the code
// under test is stuck; the test then ends loudly rather than hang or go on
// with a thread it can no longer join.
template <class Condition>
void wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "gave up waiting after a minute";
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace zorv::image_testing
