/*
 * Checks that the coroutine mutex grants in arrival order, forgets a cancelled waiter and admits
 * one holder at a time. The first case steps an io_context by hand, so the queueing order is
 * exact. The others run on a Runtime and report to the test thread through promises, waiting with
 * a time limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <future>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quillor {
namespace {

TEST(AsyncMutex, GrantsInArrivalOrder) {
  asio::io_context io;
  ManualClock clock(io);
  AsyncMutex<std::vector<int>> m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&m, i]() -> Task<void> {
      auto g = co_await m.lock();
      g->push_back(i);
    }, asio::detached);
    clock.run_until_idle();  // each waiter queues before the next is started
  }
  EXPECT_FALSE(m.try_lock()) << "held, with waiters";
  holder->unlock();
  clock.run_until_idle();
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterDoesNotTakeTheLock) {
  Runtime rt(2, 1);
  AsyncMutex<> m;
  auto holder = m.try_lock();
  std::promise<void> ended;
  auto waiter = rt.spawn([&m, &ended]() -> Task<void> {
    struct Signal {
      std::promise<void>& p;
      // Signalling from a destructor tells the test that the body has ended even when it is torn
      // down while still waiting for the lock.
      ~Signal() { p.set_value(); }
    } signal{ended};
    auto g = co_await m.lock();
    ADD_FAILURE() << "cancelled waiter got the lock";
  });
  waiter.abort();
  // The waiter must be gone before the unlock below, or the lock could still be handed to it.
  ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  holder->unlock();
  EXPECT_TRUE(m.try_lock()) << "the lock must be free again";
}

TEST(AsyncMutex, ExclusiveUnderContention) {
  Runtime rt(6, 1);
  AsyncMutex<int> m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 200;
  std::atomic<int> finished{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&]() -> Task<void> {
      auto g = co_await m.lock();
      // fetch_add returns the count before the addition, so anything but 0 means another task is
      // inside.
      if (inside.fetch_add(1) != 0) overlap = true;
      ++*g;
      inside.fetch_sub(1);
      // Unlocking comes before counting, so once the last task has reported, the test thread's
      // try_lock finds the mutex free.
      g.unlock();
      if (finished.fetch_add(1) + 1 == kTasks) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(**m.try_lock(), kTasks);
}

}  // namespace
}  // namespace quillor
