// The memory budget of image preparation on its own: who waits, who is
// let through, and that nothing waits forever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "image/budget.hpp"
#include "image_waiting.hpp"

namespace zorv::image {
namespace {

using image_testing::wait_until;
using Lease = ImageBudget::Lease;

// A reservation that must be granted.
Lease work(ImageBudget& budget, uint64_t bytes) {
  std::optional<Lease> lease = budget.reserve_work(bytes);
  EXPECT_TRUE(lease.has_value()) << bytes;
  return lease ? std::move(*lease) : Lease();
}
Lease source(ImageBudget& budget, uint64_t bytes) {
  std::optional<Lease> lease = budget.reserve_source(bytes);
  EXPECT_TRUE(lease.has_value()) << bytes;
  return lease ? std::move(*lease) : Lease();
}

// A reservation made on a thread of its own, which keeps what it is granted.
class Waiter {
 public:
  explicit Waiter(std::function<Lease()> reserve)
      : thread_([this, reserve = std::move(reserve)] {
          Lease lease = reserve();
          std::lock_guard lock(mutex_);
          lease_ = std::move(lease);
        }) {}
  ~Waiter() { thread_.join(); }

  bool granted() {
    std::lock_guard lock(mutex_);
    return lease_.has_value();
  }
  // Waits for the grant and hands the lease over.
  Lease take() {
    wait_until([&] { return granted(); });
    std::lock_guard lock(mutex_);
    return std::move(*lease_);
  }

 private:
  std::mutex mutex_;
  std::optional<Lease> lease_;
  std::thread thread_;
};

TEST(ImageBudget, AReservationWaitsUntilWhatIsGivenBackMakesRoom) {
  ImageBudget budget(100, 20);
  Lease held = work(budget, 70);
  Waiter waiter([&] { return work(budget, 40); });
  wait_until([&] { return budget.usage().waiting == 1; });
  EXPECT_FALSE(waiter.granted());

  held.shrink_to(65);  // still 5 short
  EXPECT_FALSE(waiter.granted());
  EXPECT_EQ(budget.usage().held, 65u);

  held.shrink_to(60);
  Lease got = waiter.take();
  EXPECT_EQ(got.bytes(), 40u);
  EXPECT_EQ(budget.usage().held, 100u);
  EXPECT_EQ(budget.usage().high_water, 100u);

  held.release();
  got.release();
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().waiting, 0u);
}

TEST(ImageBudget, EachKindIsServedInTheOrderAsked) {
  ImageBudget budget(100, 40);
  Lease held = work(budget, 60);
  Waiter first([&] { return work(budget, 50); });
  wait_until([&] { return budget.usage().waiting == 1; });
  // 10 would fit now, but it comes after 50, which would starve behind a
  // stream of small ones otherwise.
  Waiter second([&] { return work(budget, 10); });
  wait_until([&] { return budget.usage().waiting == 2; });
  EXPECT_FALSE(first.granted());
  EXPECT_FALSE(second.granted());

  held.release();
  Lease a = first.take();
  Lease b = second.take();
  EXPECT_EQ(budget.usage().held, 60u);
}

TEST(ImageBudget, FilesKeepToTheirShareAndDoNotHoldUpWork) {
  ImageBudget budget(100, 40);
  Lease file = source(budget, 30);
  Waiter next_file([&] { return source(budget, 20); });  // 50 > the share of 40
  wait_until([&] { return budget.usage().waiting == 1; });

  Lease decoding = work(budget, 60);  // the budget as a whole has room
  EXPECT_FALSE(next_file.granted());
  EXPECT_EQ(budget.usage().held, 90u);

  file.release();
  Lease second = next_file.take();
  EXPECT_EQ(budget.usage().source_held, 20u);
  EXPECT_EQ(budget.usage().held, 80u);
}

TEST(ImageBudget, WhatCouldNeverBeGrantedWithinItIsRefusedAtOnce) {
  // Work may take what the sources' share leaves and no more: once the
  // work ahead is done, that much always fits beside full sources.
  ImageBudget budget(100, 40);
  EXPECT_EQ(budget.max_work(), 60u);
  EXPECT_EQ(budget.max_source(), 40u);
  // Even into an empty budget: a grant past the limit would make every
  // other preparation wait for this one.
  EXPECT_FALSE(budget.reserve_work(61).has_value());
  EXPECT_FALSE(budget.reserve_source(41).has_value());
  EXPECT_EQ(budget.usage().held, 0u);
  EXPECT_EQ(budget.usage().waiting, 0u);

  Lease files = source(budget, 40);
  Lease largest = work(budget, 60);
  EXPECT_EQ(budget.usage().held, 100u);
  // Refused while others wait, too, without joining the line.
  Waiter waiting([&] { return work(budget, 10); });
  wait_until([&] { return budget.usage().waiting == 1; });
  EXPECT_FALSE(budget.reserve_work(1000).has_value());
  EXPECT_EQ(budget.usage().waiting, 1u);
  largest.release();
  EXPECT_EQ(waiting.take().bytes(), 10u);
  EXPECT_EQ(budget.usage().high_water, 100u);
}

TEST(ImageBudget, ManyPreparationsAtOnceNeverExceedItNorWaitForever) {
  // Each thread does what a preparation does: a file, then while holding it
  // the work, given back in steps. The second round mixes in work that can
  // never fit, which must be refused without holding up the rest.
  for (const bool with_oversized : {false, true}) {
    constexpr uint64_t kLimit = 1000;
    constexpr uint64_t kShare = 200;
    ImageBudget budget(kLimit, kShare);
    std::atomic<uint64_t> in_use{0};
    std::atomic<uint64_t> most_in_use{0};
    const auto note = [&](uint64_t add) {
      const uint64_t now = in_use += add;
      uint64_t seen = most_in_use.load();
      while (now > seen && !most_in_use.compare_exchange_weak(seen, now)) {
      }
    };
    auto run = std::async(std::launch::async, [&] {
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < 12; ++t) {
        threads.emplace_back([&, t] {
          std::mt19937 random(t);
          for (int i = 0; i < 150; ++i) {
            const uint64_t file_bytes = 1 + random() % 80;
            uint64_t work_bytes = 1 + random() % (kLimit - kShare);
            const bool oversized = with_oversized && random() % 10 == 0;
            if (oversized) work_bytes = kLimit - kShare + 1 + random() % kLimit;
            Lease file = source(budget, file_bytes);
            note(file_bytes);
            std::optional<Lease> work = budget.reserve_work(work_bytes);
            if (oversized) {
              EXPECT_FALSE(work.has_value());
              in_use -= file_bytes;
              continue;
            }
            ASSERT_TRUE(work.has_value());
            note(work_bytes);
            std::this_thread::yield();
            in_use -= file_bytes;
            file.release();
            in_use -= work_bytes / 2;
            work->shrink_to(work_bytes - work_bytes / 2);
            std::this_thread::yield();
            in_use -= work_bytes - work_bytes / 2;
            work->release();
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
    });
    if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
      ADD_FAILURE() << "the reservations never finished: something waits in a cycle";
      std::abort();  // the threads cannot be joined
    }
    const ImageBudget::Usage usage = budget.usage();
    EXPECT_EQ(usage.held, 0u);
    EXPECT_EQ(usage.waiting, 0u);
    EXPECT_LE(usage.high_water, kLimit);
    EXPECT_LE(most_in_use.load(), kLimit);
  }
}

}  // namespace
}  // namespace zorv::image
