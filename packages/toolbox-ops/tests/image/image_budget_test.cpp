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
  ImageBudget budget(100, 40);
  Lease held = budget.reserve_work(70);
  Waiter waiter([&] { return budget.reserve_work(40); });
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
  Lease held = budget.reserve_work(60);
  Waiter first([&] { return budget.reserve_work(50); });
  wait_until([&] { return budget.usage().waiting == 1; });
  // 10 would fit now, but it comes after 50, which would starve behind a
  // stream of small ones otherwise.
  Waiter second([&] { return budget.reserve_work(10); });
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
  Lease file = budget.reserve_source(30);
  Waiter next_file([&] { return budget.reserve_source(20); });  // 50 > the share of 40
  wait_until([&] { return budget.usage().waiting == 1; });

  Lease work = budget.reserve_work(60);  // the budget as a whole has room
  EXPECT_FALSE(next_file.granted());
  EXPECT_EQ(budget.usage().held, 90u);

  file.release();
  Lease second = next_file.take();
  EXPECT_EQ(budget.usage().source_held, 20u);
  EXPECT_EQ(budget.usage().held, 80u);
}

TEST(ImageBudget, AReservationLargerThanTheBudgetIsGrantedWhenNoOtherWorkIsHeld) {
  ImageBudget budget(100, 40);
  Lease file = budget.reserve_source(30);
  {
    // The preparation that holds the file needs more than the budget has:
    // nothing else holds work, so it goes ahead rather than wait forever.
    Lease huge = budget.reserve_work(500);
    EXPECT_EQ(budget.usage().held, 530u);
  }
  Lease other = budget.reserve_work(10);
  Waiter huge([&] { return budget.reserve_work(500); });
  wait_until([&] { return budget.usage().waiting == 1; });
  EXPECT_FALSE(huge.granted());
  other.release();
  EXPECT_EQ(huge.take().bytes(), 500u);

  // A file larger than the share waits for an empty budget.
  Waiter big_file([&] { return budget.reserve_source(60); });
  wait_until([&] { return budget.usage().waiting == 1; });
  EXPECT_FALSE(big_file.granted());
  file.release();
  EXPECT_EQ(big_file.take().bytes(), 60u);
}

TEST(ImageBudget, ManyPreparationsAtOnceNeverExceedItNorWaitForever) {
  // Each thread does what a preparation does: a file, then while holding it
  // the work, given back in steps. Sizes are drawn so that every one fits,
  // which is when the limit must hold; a few that do not fit are mixed in
  // by the second round, which must still finish.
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
            if (with_oversized && random() % 10 == 0) work_bytes = kLimit * 2;
            Lease file = budget.reserve_source(file_bytes);
            note(file_bytes);
            Lease work = budget.reserve_work(work_bytes);
            note(work_bytes);
            std::this_thread::yield();
            in_use -= file_bytes;
            file.release();
            in_use -= work_bytes / 2;
            work.shrink_to(work_bytes - work_bytes / 2);
            std::this_thread::yield();
            in_use -= work_bytes - work_bytes / 2;
            work.release();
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
    if (!with_oversized) {
      EXPECT_LE(usage.high_water, kLimit);
      EXPECT_LE(most_in_use.load(), kLimit);
    }
  }
}

}  // namespace
}  // namespace zorv::image
