#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sleep.hpp"
#include "runtime/strand.hpp"
#include "runtime/task_tracker.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using zorv::rt::AsyncMutex;
using zorv::rt::CancellationToken;
using zorv::rt::JoinOutcome;
using zorv::rt::Panic;
using zorv::rt::Runtime;
using zorv::rt::sleep_for;
using zorv::rt::spawn_blocking;
using zorv::rt::TaskTracker;
using zorv::rt::TrySendError;

// Like Runtime::block_on, but a hang (a lost wakeup, a deadlock) ends the
// run with a message instead of stalling the whole suite.
template <class T>
T run(Runtime& rt, asio::awaitable<T> a, std::chrono::seconds limit = 30s) {
  std::promise<T> done;
  auto result = done.get_future();
  asio::co_spawn(
      rt.executor(),
      [](asio::awaitable<T> a, std::promise<T> done) -> asio::awaitable<void> {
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
      }(std::move(a), std::move(done)),
      asio::detached);
  if (result.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "runtime_test: coroutine did not finish within %llds\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  return result.get();
}

// Polls `cond` from the test thread for up to 10 s.
template <class F>
bool eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Keeps the probe alive for as long as the awaited frame lives: a use_count
// back at 1 proves that a losing branch was torn down, not left parked.
template <class T>
asio::awaitable<T> holding(std::shared_ptr<int> /*probe*/, asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

class RuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return ::run(rt, std::move(a));
  }

  Runtime rt{4};
};

// ---------------------------------------------------------------------------
// Races on a runtime of several threads

// What a race hands back need not be default-constructible.
struct Tagged {
  explicit Tagged(int v) : value(v) {}
  int value;
};

// The arms of a race awaited through rt::serialized never run at once,
// though the runtime has four threads and the winner is woken from a plain
// thread; the caller gets the winner's value.
TEST_F(RuntimeTest, SerializedRaceRunsItsArmsOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  auto arm = [&](CancellationToken go, int value) -> asio::awaitable<Tagged> {
    for (int step = 0; step < 50; ++step) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(20us);  // widens the window an overlap would need
      inside.fetch_sub(1);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_await go.cancelled();
    co_return Tagged(value);
  };
  for (int round = 0; round < 10; ++round) {
    CancellationToken first;
    CancellationToken never;
    auto race = zorv::rt::serialized(arm(first, 1) || arm(never, 2));
    std::thread firing([&] { first.cancel(); });
    auto won = run(std::move(race));
    firing.join();
    ASSERT_EQ(won.index(), 0u);
    EXPECT_EQ(std::get<0>(won).value, 1);
  }
  EXPECT_FALSE(overlapped.load());
}

// ---------------------------------------------------------------------------
// CancellationToken

TEST_F(RuntimeTest, TokenWaitCompletesWhetherFiredBeforeOrDuring) {
  CancellationToken early;
  early.cancel();
  early.cancel();  // idempotent
  EXPECT_TRUE(early.is_cancelled());
  run(early.cancelled());

  CancellationToken late;
  EXPECT_FALSE(late.is_cancelled());
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          co_await late.cancelled();
          ++woken;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  late.cancel();
  EXPECT_TRUE(eventually([&] { return woken.load() == 3; }));
}

TEST_F(RuntimeTest, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child();
  auto grandchild = child.child();
  auto sibling = root.child();

  auto other = root.child();
  other.cancel();
  EXPECT_TRUE(other.is_cancelled());
  EXPECT_FALSE(root.is_cancelled()) << "a child fired its parent";
  EXPECT_FALSE(sibling.is_cancelled());

  // Many short-lived children come and go without keeping anything alive.
  for (int i = 0; i < 1000; ++i) (void)root.child();

  auto waiting = std::async(std::launch::async, [&] { run(grandchild.cancelled()); });
  std::this_thread::sleep_for(20ms);
  root.cancel();
  waiting.get();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a fired token must start fired";
}

TEST_F(RuntimeTest, TokenRacedAgainstSleepEitherWayLeavesNothingBehind) {
  // The token wins: the hour-long sleep is cancelled.
  {
    CancellationToken token;
    auto probe = std::make_shared<int>();
    auto racing = std::async(std::launch::async, [&] {
      return run(holding(probe, token.cancelled()) || holding(probe, sleep_for(1h))).index();
    });
    std::this_thread::sleep_for(20ms);
    auto started = std::chrono::steady_clock::now();
    token.cancel();
    EXPECT_EQ(racing.get(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(probe.use_count(), 1);
  }
  // The sleep wins: the token's waiter is withdrawn, and a later fire finds
  // nothing to wake.
  {
    CancellationToken token;
    auto probe = std::make_shared<int>();
    EXPECT_EQ(run(holding(probe, token.cancelled()) || holding(probe, sleep_for(10ms))).index(),
              1u);
    EXPECT_EQ(probe.use_count(), 1);
    token.cancel();
  }
  // Already fired before the race starts.
  {
    CancellationToken token;
    token.cancel();
    EXPECT_EQ(run(token.cancelled() || sleep_for(1h)).index(), 0u);
  }
}

TEST_F(RuntimeTest, CancelUnderALockTheWaiterAlsoTakesDoesNotDeadlock) {
  // The waiter's continuation needs `registry`, which the canceller holds
  // while firing: a completion run inline would block on it for ever.
  std::mutex registry;
  std::atomic<bool> resumed{false};
  CancellationToken token;
  auto waiter = std::async(std::launch::async, [&] {
    run([&]() -> asio::awaitable<void> {
      co_await token.cancelled();
      std::lock_guard lk(registry);
      resumed = true;
    }());
  });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lk(registry);
    token.cancel();
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(resumed.load());
  }
  waiter.get();
  EXPECT_TRUE(resumed.load());
}

// ---------------------------------------------------------------------------
// Watch

TEST_F(RuntimeTest, WatchReportsTwoSendsAsOneChangeWithTheLaterValue) {
  auto [tx, rx] = zorv::rt::make_watch<std::string>("initial");
  EXPECT_EQ(rx.version(), 0u);
  tx.send_replace("first");
  tx.send_replace("second");
  EXPECT_EQ(rx.version(), 2u);
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), "second");
  EXPECT_EQ(rx.seen_version(), 2u);
  // Nothing new since: the wait loses to a short sleep, and that cancelled
  // wait does not count as having seen the next value.
  EXPECT_EQ(run(rx.changed() || sleep_for(20ms)).index(), 1u);
  tx.send_replace("third");
  EXPECT_TRUE(run(rx.changed()));
  EXPECT_EQ(rx.borrow(), "third");
}

TEST_F(RuntimeTest, WatchWakesAWaitingReceiverFromAnotherThread) {
  auto [tx, rx] = zorv::rt::make_watch<int>(0);
  auto waiting = std::async(std::launch::async, [&, &rx = rx] { return run(rx.changed()); });
  std::this_thread::sleep_for(20ms);
  tx.send_replace(7);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(rx.borrow(), 7);
}

TEST_F(RuntimeTest, WatchClosedByTheLastSender) {
  // No news and closed: false, and a waiting receiver is woken for it.
  {
    auto [tx, rx] = zorv::rt::make_watch<int>(0);
    auto copy = tx;
    auto waiting = std::async(std::launch::async, [&, &rx = rx] { return run(rx.changed()); });
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(tx); }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout)
        << "closed while a sender copy was still alive";
    { auto gone = std::move(copy); }
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(run(rx.changed()));
  }
  // A value stored before closing is still reported, once.
  {
    auto [tx, rx] = zorv::rt::make_watch<int>(0);
    tx.send_replace(5);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(run(rx.changed()));
    EXPECT_EQ(rx.borrow(), 5);
    EXPECT_FALSE(run(rx.changed()));
  }
}

TEST_F(RuntimeTest, WatchReceiverCopyKeepsItsOwnLastSeenVersion) {
  auto [tx, rx] = zorv::rt::make_watch<int>(0);
  tx.send_replace(1);
  EXPECT_TRUE(run(rx.changed()));
  auto copy = rx;  // has seen version 1 too
  EXPECT_EQ(copy.seen_version(), 1u);
  EXPECT_EQ(run(copy.changed() || sleep_for(20ms)).index(), 1u);

  tx.send_replace(2);
  EXPECT_TRUE(run(copy.changed()));
  EXPECT_EQ(rx.seen_version(), 1u) << "the copy's progress leaked into the original";
  EXPECT_TRUE(run(rx.changed()));

  auto fresh = zorv::rt::make_watch<int>(0).second;
  EXPECT_EQ(fresh.seen_version(), 0u);
}

// ---------------------------------------------------------------------------
// Channel

TEST_F(RuntimeTest, ChannelTrySendStopsAtCapacity) {
  auto [tx, rx] = zorv::rt::make_channel<int>(64);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(tx.try_send(i), std::nullopt) << i;
  EXPECT_EQ(tx.try_send(64), TrySendError::Full);
  EXPECT_EQ(rx.try_recv(), 0);
  EXPECT_EQ(tx.try_send(64), std::nullopt) << "a received item must free its slot";
  EXPECT_EQ(tx.try_send(65), TrySendError::Full);

  EXPECT_EQ(zorv::rt::Sender<int>::describe(TrySendError::Full), "no available capacity");
  EXPECT_EQ(zorv::rt::Sender<int>::describe(TrySendError::Closed), "channel closed");
  EXPECT_THROW(zorv::rt::make_channel<int>(0), std::invalid_argument);
}

TEST_F(RuntimeTest, ChannelClosedForSendersOnceTheReceiverIsGone) {
  auto [tx, rx] = zorv::rt::make_channel<std::shared_ptr<int>>(1);
  auto queued = std::make_shared<int>();
  ASSERT_EQ(tx.try_send(queued), std::nullopt);
  // A send waiting for room when the receiver goes.
  auto waiting = std::async(std::launch::async, [&, &tx = tx] {
    return run(tx.send(std::make_shared<int>()));
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(queued.use_count(), 1) << "items queued for a dropped receiver were kept";
  EXPECT_EQ(tx.try_send(std::make_shared<int>()), TrySendError::Closed);
  EXPECT_FALSE(run(tx.send(std::make_shared<int>())));
}

TEST_F(RuntimeTest, ChannelDeliversQueuedItemsBeforeReportingTheEnd) {
  auto [tx, rx] = zorv::rt::make_channel<int>(8);
  auto second = tx;
  ASSERT_EQ(tx.try_send(1), std::nullopt);
  ASSERT_EQ(second.try_send(2), std::nullopt);
  { auto gone = std::move(tx); }
  ASSERT_EQ(second.try_send(3), std::nullopt);
  { auto gone = std::move(second); }
  EXPECT_EQ(run(rx.recv()), 1);
  EXPECT_EQ(run(rx.recv()), 2);
  EXPECT_EQ(run(rx.recv()), 3);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
  EXPECT_EQ(run(rx.recv()), std::nullopt);
}

TEST_F(RuntimeTest, ChannelSendWaitsForRoomInArrivalOrder) {
  // One thread, so the two senders queue in the order they were spawned.
  Runtime single(1);
  auto [tx, rx] = zorv::rt::make_channel<int>(1);
  ASSERT_EQ(tx.try_send(0), std::nullopt);
  std::atomic<int> sent{0};
  for (int v : {1, 2}) {
    asio::co_spawn(
        single.executor(),
        [&sent, tx = tx, v]() -> asio::awaitable<void> {
          if (co_await tx.send(v)) ++sent;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 0);
  EXPECT_EQ(tx.try_send(9), TrySendError::Full) << "try_send overtook waiting senders";
  EXPECT_EQ(::run(single, rx.recv()), 0);
  EXPECT_EQ(::run(single, rx.recv()), 1);
  EXPECT_EQ(::run(single, rx.recv()), 2);
  EXPECT_TRUE(eventually([&] { return sent.load() == 2; }));
}

TEST_F(RuntimeTest, ChannelCancelledOperationsTakeAndStoreNothing) {
  auto [tx, rx] = zorv::rt::make_channel<int>(1);
  // A receive that lost a race leaves the next item for the next receive.
  EXPECT_EQ(run(rx.recv() || sleep_for(10ms)).index(), 1u);
  ASSERT_EQ(tx.try_send(1), std::nullopt);
  EXPECT_EQ(run(rx.recv()), 1);

  // A send that lost a race stores nothing and holds no slot.
  ASSERT_EQ(tx.try_send(2), std::nullopt);
  auto probe = std::make_shared<int>();
  EXPECT_EQ(run(holding(probe, tx.send(3)) || holding(probe, sleep_for(10ms))).index(), 1u);
  EXPECT_EQ(probe.use_count(), 1);
  EXPECT_EQ(run(rx.recv()), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "the cancelled send was delivered";
  EXPECT_EQ(tx.try_send(4), std::nullopt) << "the cancelled send kept a slot";
}

// The narrow window of a race: the waiter has been woken (its completion is
// queued) when the other branch wins. On a single thread the order is exact:
// the token fires first, then the event, all in one step, so the
// cancellation reaches the waiter after it was woken and before it resumes.
// It must then behave as if it had never been woken.
class WokenThenCancelledTest : public ::testing::Test {
 protected:
  // Starts `branch || token.cancelled()` and returns once it is parked.
  template <class T>
  void start(asio::awaitable<T> branch) {
    asio::co_spawn(
        single.executor(),
        [this, branch = std::move(branch)]() mutable -> asio::awaitable<void> {
          auto r = co_await (std::move(branch) || token.cancelled());
          branch_won = r.index() == 0;
          finished = true;
        },
        asio::detached);
    ::run(single, []() -> asio::awaitable<void> { co_return; }());
  }

  // Fires the token and then does `event`, with nothing in between.
  template <class F>
  void fire_then(F event) {
    ::run(single, [&]() -> asio::awaitable<void> {
      token.cancel();
      event();
      co_return;
    }());
    ASSERT_TRUE(eventually([&] { return finished.load(); }));
    EXPECT_FALSE(branch_won.load());
  }

  Runtime single{1};
  CancellationToken token;
  std::atomic<bool> finished{false};
  std::atomic<bool> branch_won{false};
};

TEST_F(WokenThenCancelledTest, ReceiveLeavesTheItemQueued) {
  auto [tx, rx] = zorv::rt::make_channel<int>(4);
  start(rx.recv());
  fire_then([&, &tx = tx] { ASSERT_EQ(tx.try_send(1), std::nullopt); });
  EXPECT_EQ(rx.try_recv(), 1) << "the item went to a receive that had lost";
}

TEST_F(WokenThenCancelledTest, SendStoresNothingAndFreesItsSlot) {
  auto [tx, rx] = zorv::rt::make_channel<int>(1);
  ASSERT_EQ(tx.try_send(1), std::nullopt);
  start(tx.send(2));
  fire_then([&, &rx = rx] { EXPECT_EQ(rx.try_recv(), 1); });
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "a send that had lost was delivered";
  EXPECT_EQ(tx.try_send(3), std::nullopt) << "the slot handed to it was kept";
}

TEST_F(WokenThenCancelledTest, WatchChangeStaysUnseen) {
  auto [tx, rx] = zorv::rt::make_watch<int>(0);
  start(rx.changed());
  fire_then([&, &tx = tx] { tx.send_replace(1); });
  EXPECT_EQ(rx.seen_version(), 0u);
  EXPECT_EQ(::run(single, rx.changed() || sleep_for(5s)).index(), 0u);
}

TEST_F(WokenThenCancelledTest, MutexLockIsPassedOn) {
  AsyncMutex mutex;
  auto held = ::run(single, mutex.lock());
  start(mutex.lock());
  fire_then([&] { held.unlock(); });
  auto again = ::run(single, mutex.lock() || sleep_for(5s));
  EXPECT_EQ(again.index(), 0u) << "the lock was not given back";
}

// The waits a select races, started with a plain handler.
using HandlerWait =
    std::function<void(const asio::any_io_executor&, asio::cancellation_slot, std::function<void()>)>;

// A handler wait as an awaitable, to race it with `||`.
asio::awaitable<void> awaited(HandlerWait start) {
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [&start, ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    start(ex, slot, [h] { std::move(*h)(); });
  };
  auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable);
  co_await std::move(wait);
}

// The loser of a race is cancelled: its wait must end, and leave the source
// as it was.
TEST(HandlerWaitTest, CancelledWhileParkedEnds) {
  auto [tx, rx] = zorv::rt::make_channel<int>(2);
  CancellationToken token;
  const std::vector<std::pair<const char*, HandlerWait>> waits{
      {"channel async_ready",
       [&rx = rx](const asio::any_io_executor& ex, asio::cancellation_slot slot, std::function<void()> done) {
         rx.async_ready(ex, slot, std::move(done));
       }},
      {"token async_wait_fired",
       [&token](const asio::any_io_executor& ex, asio::cancellation_slot slot, std::function<void()> done) {
         token.async_wait_fired(ex, slot, std::move(done));
       }},
  };
  for (const auto& entry : waits) {
    SCOPED_TRACE(entry.first);
    const HandlerWait& wait = entry.second;
    Runtime single{1};
    asio::cancellation_signal stop;
    std::promise<void> ended;
    auto result = ended.get_future();
    ::run(single, [&]() -> asio::awaitable<void> {
      wait(single.executor(), stop.slot(), [&ended] { ended.set_value(); });
      co_return;
    }());
    ::run(single, []() -> asio::awaitable<void> { co_return; }());  // parked by now
    ASSERT_NE(result.wait_for(0s), std::future_status::ready) << "did not wait";
    ::run(single, [&stop]() -> asio::awaitable<void> {
      stop.emit(asio::cancellation_type::terminal);
      co_return;
    }());
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  }
  EXPECT_FALSE(token.is_cancelled());
}

TEST_F(RuntimeTest, ChannelReadyTakesNothingAndExhaustedMeansClosedAndDrained) {
  auto [tx, rx] = zorv::rt::make_channel<int>(2);
  const HandlerWait ready = [&rx = rx](const asio::any_io_executor& ex, asio::cancellation_slot slot,
                                       std::function<void()> done) { rx.async_ready(ex, slot, std::move(done)); };
  EXPECT_EQ(run(awaited(ready) || sleep_for(10ms)).index(), 1u);
  ASSERT_EQ(tx.try_send(1), std::nullopt);
  EXPECT_EQ(run(awaited(ready) || sleep_for(5s)).index(), 0u);
  EXPECT_EQ(rx.try_recv(), 1) << "the wait took the item";
  ASSERT_EQ(tx.try_send(2), std::nullopt);
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.exhausted()) << "an item is still queued";
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.exhausted());
  EXPECT_EQ(run(awaited(ready) || sleep_for(5s)).index(), 0u) << "the end did not wake the wait";
}

TEST_F(RuntimeTest, ChannelManyProducersDeliverEveryItemOnceInOrder) {
  constexpr int kProducers = 8;
  constexpr int kItems = 2000;
  auto [tx, rx] = zorv::rt::make_channel<std::pair<int, int>>(16);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        rt.executor(),
        [tx = tx, p]() -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            // Mix both ways in so that try_send races the waiting senders.
            if (i % 3 == 0 && !tx.try_send({p, i})) continue;
            if (!co_await tx.send({p, i})) co_return;
          }
        },
        asio::detached);
  }
  { auto gone = std::move(tx); }
  auto next = run([&rx = rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> next(kProducers, 0);
    while (auto item = co_await rx.recv()) {
      auto [p, i] = *item;
      if (i != next[p]) throw std::runtime_error("producer " + std::to_string(p) + ": got " +
                                                 std::to_string(i) + ", expected " +
                                                 std::to_string(next[p]));
      ++next[p];
    }
    co_return next;
  }());
  EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
}

// ---------------------------------------------------------------------------
// AsyncMutex

TEST_F(RuntimeTest, AsyncMutexServesWaitersInOrderAndSkipsCancelledOnes) {
  // One thread: waiters queue in the order they are spawned, and each step
  // below runs with nothing else in between.
  Runtime single(1);
  AsyncMutex mutex;
  CancellationToken give_up_queued;   // for waiter 1, while it waits in line
  CancellationToken give_up_handed;   // for waiter 3, once the lock is its
  std::vector<int> order;             // only touched on `single`'s thread
  std::atomic<int> finished{0};

  auto held = ::run(single, mutex.lock());
  for (int i = 0; i < 7; ++i) {
    asio::co_spawn(
        single.executor(),
        [&, i]() -> asio::awaitable<void> {
          if (i == 1 || i == 3) {
            auto& token = i == 1 ? give_up_queued : give_up_handed;
            auto r = co_await (mutex.lock() || token.cancelled());
            if (r.index() == 0) order.push_back(i);
          } else {
            auto guard = co_await mutex.lock();
            order.push_back(i);
            // Waiter 3 is next in line: fire its token first, then hand it
            // the lock as this guard goes; the cancellation reaches it
            // after the hand-over, and it must pass the lock on.
            if (i == 2) give_up_handed.cancel();
          }
          ++finished;
        },
        asio::detached);
  }
  ::run(single, []() -> asio::awaitable<void> { co_return; }());  // all 7 queued now
  give_up_queued.cancel();
  EXPECT_TRUE(eventually([&] { return finished.load() == 1; }));
  ::run(single, [&]() -> asio::awaitable<void> {
    held.unlock();
    co_return;
  }());
  EXPECT_TRUE(eventually([&] { return finished.load() == 7; }));
  ::run(single, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 5, 6}));
    co_return;
  }());
  auto again = run(mutex.lock() || sleep_for(5s));
  EXPECT_EQ(again.index(), 0u) << "the lock was not given back";
}

// ---------------------------------------------------------------------------
// TaskTracker

TEST_F(RuntimeTest, TrackerWaitEndsOnceClosedAndEmpty) {
  TaskTracker tracker;
  CancellationToken release;
  std::mutex seen_mu;
  std::vector<std::string> seen;
  tracker.set_on_exception([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::lock_guard lk(seen_mu);
      seen.push_back(ex.what());
    }
  });
  for (int i = 0; i < 3; ++i) {
    tracker.spawn(rt.executor(), [](CancellationToken t, int i) -> asio::awaitable<void> {
      co_await t.cancelled();
      if (i == 2) throw std::runtime_error("task 2 failed");
    }(release, i));
  }
  EXPECT_EQ(tracker.len(), 3u);
  EXPECT_FALSE(tracker.is_closed());
  EXPECT_EQ(run(tracker.wait() || sleep_for(20ms)).index(), 1u) << "done before close";
  tracker.close();
  EXPECT_TRUE(tracker.is_closed());
  EXPECT_EQ(run(tracker.wait() || sleep_for(20ms)).index(), 1u) << "done with tasks running";
  // Closing does not stop spawning.
  tracker.spawn(rt.executor(), sleep_for(1ms));
  release.cancel();
  run(tracker.wait());
  EXPECT_EQ(tracker.len(), 0u);
  std::lock_guard lk(seen_mu);
  EXPECT_EQ(seen, std::vector<std::string>{"task 2 failed"});
}

TEST_F(RuntimeTest, TrackerClosedWhileEmptyIsDoneAtOnce) {
  TaskTracker tracker;
  auto copy = tracker;
  copy.close();
  EXPECT_TRUE(tracker.is_closed());
  run(tracker.wait());
}

// ---------------------------------------------------------------------------
// spawn_blocking

TEST(PanicTest, DescribeQuotesTheMessageLikeADebugString) {
  struct Case {
    Panic panic;
    const char* text;
  };
  const Case cases[] = {
      {{7, "boom", std::nullopt}, R"(task 7 panicked with message "boom")"},
      {{12, "say \"hi\"\n\tback\\slash", std::nullopt},
       R"(task 12 panicked with message "say \"hi\"\n\tback\\slash")"},
      {{3, "", std::nullopt}, R"(task 3 panicked with message "")"},
      {{3, std::nullopt, std::nullopt}, "task 3 panicked"},
      // Never ran: what kept it from starting.
      {{5, std::nullopt, EAGAIN}, "task 5 could not start a thread: Resource temporarily unavailable (os error 11)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.panic.describe(), c.text);
}

TEST_F(RuntimeTest, SpawnBlockingReturnsValueOrPanic) {
  auto on_runtime = [this] { return rt.context().get_executor().running_in_this_thread(); };

  auto value = run([&]() -> asio::awaitable<std::pair<int, bool>> {
    auto out = co_await spawn_blocking([] { return 42; });
    co_return std::pair{out.ok() ? out.value() : -1, on_runtime()};
  }());
  EXPECT_EQ(value.first, 42);
  EXPECT_TRUE(value.second) << "the awaiter resumed off its executor";

  auto std_error = run(spawn_blocking([]() -> std::string { throw std::runtime_error("disk \"full\""); }));
  ASSERT_TRUE(std_error.is_panic());
  EXPECT_EQ(std_error.panic().message, "disk \"full\"");

  auto other = run(spawn_blocking([]() -> int { throw 17; }));
  ASSERT_TRUE(other.is_panic());
  EXPECT_EQ(other.panic().message, std::nullopt);
  EXPECT_EQ(other.panic().task_id, std_error.panic().task_id + 1) << "one id per call";
  EXPECT_EQ(other.panic().describe(), "task " + std::to_string(other.panic().task_id) + " panicked");

  std::atomic<bool> ran{false};
  JoinOutcome<void> done = run(spawn_blocking([&] { ran = true; }));
  EXPECT_TRUE(done.ok());
  EXPECT_TRUE(ran.load());
  auto failed = run(spawn_blocking([] { throw std::logic_error("void task"); }));
  ASSERT_TRUE(failed.is_panic());
  EXPECT_EQ(failed.panic().message, "void task");

  auto move_only = run(spawn_blocking([p = std::make_unique<int>(5)] { return std::move(*p) + 1; }));
  EXPECT_EQ(move_only.value(), 6);
}

TEST_F(RuntimeTest, SpawnBlockingFinishesTheJobAfterItsAwaiterIsCancelled) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<bool> finished{false};
  auto result = std::make_shared<int>(1);
  std::weak_ptr<int> result_alive = result;

  auto r = run(spawn_blocking([opened, &finished, result = std::move(result)]() mutable {
                 opened.wait();
                 finished = true;
                 return std::move(result);
               }) ||
               sleep_for(20ms));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_FALSE(finished.load());
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); })) << "the job was abandoned";
  EXPECT_TRUE(eventually([&] { return result_alive.expired(); })) << "the discarded result leaked";
}

TEST_F(RuntimeTest, SpawnBlockingGrowsThePoolForConcurrentJobs) {
  // Every job waits for all the others: this only ends if each one got a
  // thread of its own.
  constexpr int kJobs = 48;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto job = [&] {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lk, 5s, [&] { return arrived == kJobs; });
  };
  std::atomic<int> met{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kJobs; ++i) {
    asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<void> {
          auto out = co_await spawn_blocking(job);
          if (out.ok() && out.value()) ++met;
          ++done;
        },
        asio::detached);
  }
  EXPECT_TRUE(eventually([&] { return done.load() == kJobs; }));
  EXPECT_EQ(met.load(), kJobs);
  EXPECT_GE(zorv::rt::detail::blocking_pool_threads(), static_cast<std::size_t>(kJobs));
}

// Work that must not wait behind a busy pool is taken by an idle thread,
// by one started for it (beyond the pool's bound if need be), and where
// none can be had it runs on its caller's thread, never in the queue behind
// the work that holds the pool.
TEST_F(RuntimeTest, SpawnBlockingAtOnceNeverWaitsBehindBusyThreads) {
  namespace d = zorv::rt::detail;
  auto on_runtime = [this] { return rt.context().get_executor().running_in_this_thread(); };
  // Runs at once (on a thread or here) and says whether it ran here.
  auto here = [&] {
    return run([&]() -> asio::awaitable<bool> {
      auto out = co_await zorv::rt::spawn_blocking_at_once(on_runtime);
      co_return out.value();
    }());
  };
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<std::size_t> holding{0};
  std::atomic<std::size_t> released{0};
  // `n` jobs that hold their threads until the gate opens.
  auto hold = [&](std::size_t n, bool at_once) {
    const std::size_t target = holding.load() + n;
    for (std::size_t i = 0; i < n; ++i) {
      asio::co_spawn(
          rt.executor(),
          [&, at_once]() -> asio::awaitable<void> {
            auto job = [&] {
              ++holding;
              opened.wait();
            };
            if (at_once) {
              co_await zorv::rt::spawn_blocking_at_once(job);
            } else {
              co_await spawn_blocking(job);
            }
            ++released;
          },
          asio::detached);
    }
    return eventually([&] { return holding.load() == target; });
  };

  // Every thread the pool may have is held.
  const std::size_t busy = d::blocking_pool_threads() + 2;
  const std::size_t before = d::limit_blocking_pool(busy);
  ASSERT_TRUE(hold(busy, false));
  std::promise<void> queued_ran;
  auto queued = queued_ran.get_future();
  asio::co_spawn(
      rt.executor(),
      [&]() -> asio::awaitable<void> { co_await spawn_blocking([&] { queued_ran.set_value(); }); }, asio::detached);
  EXPECT_FALSE(here()) << "a thread beyond the bound takes it";
  EXPECT_EQ(queued.wait_for(50ms), std::future_status::timeout) << "plain work waits for a thread";

  ASSERT_TRUE(hold(d::kAtOnceBeyondMax, true));
  EXPECT_TRUE(here()) << "with those busy too, the work runs on its caller's thread";
  d::limit_blocking_pool(busy + 1);
  EXPECT_FALSE(here()) << "below the bound, a thread is started for it";

  gate.set_value();
  const std::size_t held = busy + d::kAtOnceBeyondMax;
  ASSERT_TRUE(eventually([&] { return released.load() == held; }));
  EXPECT_EQ(queued.wait_for(10s), std::future_status::ready);
  d::limit_blocking_pool(before);

  auto failed = run(zorv::rt::spawn_blocking_at_once([]() -> int { throw std::runtime_error("no"); }));
  ASSERT_TRUE(failed.is_panic());
  EXPECT_EQ(failed.panic().message, "no");
}

// Sets its promise when destroyed: held by a blocking job, once the job's
// wake-up has returned.
struct Signal {
  std::promise<void> p;
  ~Signal() { p.set_value(); }
};

// What wakes the waiter of the tests below from outside its runtime: a
// blocking job that runs until `release`, or the channel that `last_sender`
// closes when it goes.
struct LateWake {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::shared_ptr<Signal> job_done = std::make_shared<Signal>();
  std::future<void> job_ended = job_done->p.get_future();
  std::optional<zorv::rt::Sender<int>> last_sender;

  // The channel's receiver, for a waiter woken by the channel instead of a
  // job.
  zorv::rt::Receiver<int> by_channel() {
    job_done.reset();
    auto [tx, rx] = zorv::rt::make_channel<int>(1);
    last_sender.emplace(std::move(tx));
    return std::move(rx);
  }
};

// A runtime may be destroyed while one of its coroutines waits on
// something another thread finishes later: a blocking job, a channel whose
// last sender the test thread holds. The late wake-up must find the runtime
// gone and touch nothing of it (the sanitizer builds see any use of its
// memory); the job still runs to its end.
TEST(RuntimeEnd, WakeUpsFromOtherThreadsAfterTheEndTouchNothing) {
  for (const bool by_job : {true, false}) {
    SCOPED_TRACE(by_job ? "blocking job" : "channel closed");
    LateWake w;
    {
      Runtime runtime{2};
      std::promise<void> parked;
      if (by_job) {
        asio::co_spawn(
            runtime.executor(),
            [](std::shared_future<void> released, std::shared_ptr<Signal> done,
               std::promise<void>& parked) -> asio::awaitable<void> {
              (void)co_await spawn_blocking([released, done = std::move(done), &parked] {
                parked.set_value();
                released.wait();
              });
            }(w.released, std::move(w.job_done), parked),
            asio::detached);
        parked.get_future().wait();
      } else {
        auto rx = w.by_channel();
        asio::co_spawn(
            runtime.executor(),
            [](zorv::rt::Receiver<int> rx, std::promise<void>& parked) -> asio::awaitable<void> {
              parked.set_value();
              (void)co_await rx.recv();
            }(std::move(rx), parked),
            asio::detached);
        parked.get_future().wait();
      }
      std::this_thread::sleep_for(20ms);
    }
    w.release.set_value();
    w.last_sender.reset();
    EXPECT_EQ(w.job_ended.wait_for(30s), std::future_status::ready);
  }
}

// Runs `on_destroy` when its context destroys its services, every shutdown
// being over by then. Made after the context's first parked wait, it is
// destroyed before the services made earlier.
class TeardownHook final : public asio::execution_context::service {
 public:
  using key_type = TeardownHook;
  static asio::execution_context::id id;

  explicit TeardownHook(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  ~TeardownHook() override {
    if (on_destroy) on_destroy();
  }

  std::function<void()> on_destroy;

 private:
  void shutdown() override {}
};

asio::execution_context::id TeardownHook::id;

// Sits in a parked coroutine's frame and tells how that frame ended: 0 not
// destroyed, 1 destroyed, 2 destroyed once its context had begun destroying
// its services, where nothing of the frame may run any more.
class FrameProbe {
 public:
  FrameProbe(std::shared_ptr<std::atomic<int>> ended, const std::atomic<bool>& services_going)
      : ended_(std::move(ended)), services_going_(&services_going) {}
  // Only the copy in the frame reports, not the argument it was moved from.
  FrameProbe(FrameProbe&& other) noexcept
      : ended_(std::move(other.ended_)), services_going_(other.services_going_) {}
  FrameProbe& operator=(FrameProbe&&) = delete;
  ~FrameProbe() {
    if (ended_) ended_->store(services_going_->load() ? 2 : 1);
  }

 private:
  std::shared_ptr<std::atomic<int>> ended_;
  const std::atomic<bool>* services_going_;
};

// The wake-up of the test above, come while the runtime's io_context is
// destroying its services: its scheduler has destroyed every handler it
// held, and what is posted to it now would only be destroyed with it, after
// the timer service the waiter's frame still uses. It must be kept instead.
TEST(RuntimeEnd, AWakeUpWhileTheContextIsTornDownNeitherResumesNorFreesTheWaiter) {
  for (const bool by_job : {true, false}) {
    SCOPED_TRACE(by_job ? "blocking job" : "channel closed");
    LateWake w;
    std::atomic<bool> services_going{false};
    std::atomic<bool> resumed{false};
    auto frame = std::make_shared<std::atomic<int>>(0);
    {
      Runtime runtime{1};
      if (by_job) {
        asio::co_spawn(
            runtime.executor(),
            [](FrameProbe /*probe*/, std::shared_future<void> released, std::shared_ptr<Signal> done,
               std::atomic<bool>& resumed) -> asio::awaitable<void> {
              asio::steady_timer timer(co_await asio::this_coro::executor);
              (void)co_await spawn_blocking([released, done = std::move(done)] { released.wait(); });
              resumed = true;
            }(FrameProbe(frame, services_going), w.released, std::move(w.job_done), resumed),
            asio::detached);
      } else {
        auto rx = w.by_channel();
        asio::co_spawn(
            runtime.executor(),
            [](FrameProbe /*probe*/, zorv::rt::Receiver<int> rx, std::atomic<bool>& resumed) -> asio::awaitable<void> {
              asio::steady_timer timer(co_await asio::this_coro::executor);
              (void)co_await rx.recv();
              resumed = true;
            }(FrameProbe(frame, services_going), std::move(rx), resumed),
            asio::detached);
      }
      // One thread: once this has run, the coroutine above is parked.
      run(runtime, []() -> asio::awaitable<void> { co_return; }());
      asio::use_service<TeardownHook>(runtime.context()).on_destroy = [&] {
        services_going = true;
        if (by_job) {
          w.release.set_value();
          // The job is destroyed once its wake-up has returned.
          w.job_ended.wait();
        } else {
          std::thread([&] { w.last_sender.reset(); }).join();
        }
      };
    }
    EXPECT_FALSE(resumed);
    EXPECT_NE(frame->load(), 2);
  }
}

// What the teardown itself wakes, on its own thread, is destroyed with the
// runtime rather than kept: the frame it destroys closes a channel that
// another coroutine of the same runtime waits on.
TEST(RuntimeEnd, WaitersTheTeardownWakesAreFreedWithTheRuntime) {
  const std::atomic<bool> never{false};
  auto receiver_frame = std::make_shared<std::atomic<int>>(0);
  {
    Runtime runtime{1};
    auto [tx, rx] = zorv::rt::make_channel<int>(1);
    asio::co_spawn(
        runtime.executor(),
        [](FrameProbe /*probe*/, zorv::rt::Receiver<int> rx) -> asio::awaitable<void> {
          (void)co_await rx.recv();
        }(FrameProbe(receiver_frame, never), std::move(rx)),
        asio::detached);
    asio::co_spawn(
        runtime.executor(),
        // Holds the sender, and so the channel open, for as long as its frame lives.
        [](zorv::rt::Sender<int> /*tx*/) -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); }(
            std::move(tx)),
        asio::detached);
    run(runtime, []() -> asio::awaitable<void> { co_return; }());
  }
  EXPECT_EQ(receiver_frame->load(), 1);
}

// ---------------------------------------------------------------------------
// Runtime and time

TEST_F(RuntimeTest, BlockOnReturnsOrRethrows) {
  EXPECT_EQ(rt.block_on([]() -> asio::awaitable<int> { co_return 3; }()), 3);
  EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> {
                 co_await sleep_for(1ms);
                 throw std::out_of_range("x");
               }()),
               std::out_of_range);
  run([this]() -> asio::awaitable<void> {
    EXPECT_THROW(rt.block_on([]() -> asio::awaitable<void> { co_return; }()), std::logic_error);
    co_return;
  }());
}

TEST(SaturatingAddTest, AddsOrStopsAtTheLatestTimePoint) {
  using TP = std::chrono::steady_clock::time_point;
  using D = std::chrono::steady_clock::duration;
  constexpr auto max = TP::max();
  struct Case {
    TP t;
    std::uint64_t secs;
    std::uint32_t nanos;
    TP want;
  };
  const Case cases[] = {
      {TP(D(0)), 1, 5, TP(D(1'000'000'005))},
      {TP(-5s), 5, 0, TP(D(0))},
      {TP(10s), 0, 1'999'999'999, TP(10s + D(1'999'999'999))},
      {max - 2s, 1, 999'999'999, max - D(1)},
      {max - 1s, 1, 0, max},
      {max - 1s, 2, 0, max},
      {max, 0, 1, max},
      {TP(D(0)), std::numeric_limits<std::uint64_t>::max(), 999'999'999, max},
      {TP(D(std::numeric_limits<D::rep>::min())), std::numeric_limits<std::uint64_t>::max(), 0, max},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorv::rt::saturating_add(c.t, c.secs, c.nanos).time_since_epoch().count(),
              c.want.time_since_epoch().count())
        << c.t.time_since_epoch().count() << " + " << c.secs << "s " << c.nanos << "ns";
  }
}

}  // namespace
