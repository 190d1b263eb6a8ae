/*
 * Checks a queue with copyable senders and one receiver: order, closing, a receiver that is gone,
 * waits that are cancelled, and many producer threads. The receiver sees the end only when every
 * sender has been released and the items are used up. Some cases step an io_context by hand to fix
 * the order of events; the threaded ones run on a Runtime and wait on a promise with a time limit.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"

namespace quillor {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(Queue, DeliversInOrderAndClosesWhenSendersAreGone) {
  asio::io_context io;
  auto [tx, rx] = make_queue<int>();
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(io, [&rx = rx, &got, &closed]() -> Task<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
    closed = true;
  }, asio::detached);
  // Brings the receiver to its wait on the empty queue, so that the sends below meet a coroutine
  // already waiting.
  io.poll();
  tx.send(1);
  tx.send(2);
  auto tx2 = tx;
  tx2.send(3);
  tx.release();
  // A context that has run out of work is stopped, and poll then runs nothing until restart is
  // called.
  io.restart();
  io.poll();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(closed) << "one sender is still alive";
  tx2.release();
  io.restart();
  io.poll();
  EXPECT_TRUE(closed);
}

TEST(Queue, SendAfterReceiverGoneIsDropped) {
  auto [tx, rx] = make_queue<int>();
  { auto gone = std::move(rx); }
  // The receiver was moved into a local and destroyed with its scope, so send returns false.
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
}

// The loser of a race against a timer must not swallow an item.
TEST(Queue, WaitRacedAgainstTimerNeverLosesItems) {
  asio::io_context io;
  ManualClock clock(io);
  auto [tx, rx] = make_queue<int>();
  std::vector<int> got;
  int timeouts = 0;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      // wait() only tells that something is there and takes no item, so when the timer wins and
      // the wait is cancelled, the item stays queued for the next round. Index 1 is the timer.
      auto r = co_await (rx.wait() || clock.sleep_for(std::chrono::milliseconds(10)));
      if (r.index() == 1) {
        ++timeouts;
        continue;
      }
      bool drained = false;
      while (auto v = rx.try_receive()) got.push_back(*v);
      // Looked at only after the loop above has emptied the queue, so items sent before the
      // release are still collected.
      if (rx.is_closed()) drained = true;
      if (drained) co_return;
    }
  }, asio::detached);
  for (int i = 0; i < 50; ++i) {
    tx.send(i);
    // Steps of 10 ms are as long as the timeout and steps of 3 ms are shorter, which gives both
    // sides of the race a chance to win.
    clock.advance(std::chrono::milliseconds(i % 3 == 0 ? 10 : 3));
  }
  tx.release();
  clock.run_until_idle();
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(got, want);
  EXPECT_GT(timeouts, 0);
}

TEST(Queue, ManyProducerThreadsLoseNothing) {
  Runtime rt(4, 1);
  auto [tx, rx] = make_queue<int>();
  constexpr int kThreads = 8, kPerThread = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::promise<void> done;
  rt.spawn([&rx = rx, &sum, &count, &done]() -> Task<void> {
    while (auto v = co_await rx.receive()) {
      sum += *v;
      ++count;
    }
    done.set_value();
  });
  {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread owns a copy of the sender that goes away with it, so the queue can close once
      // all threads are done.
      producers.emplace_back([tx = tx, t]() mutable {
        for (int i = 0; i < kPerThread; ++i) tx.send(t * kPerThread + i);
      });
    }
    // The test's own sender must go too, or the receiver would keep waiting and never set the
    // promise.
    tx.release();
    for (auto& p : producers) p.join();
  }
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const long n = kThreads * kPerThread;
  EXPECT_EQ(count.load(), n);
  // The values are the distinct numbers 0 to 39999, so the sum is 40000 * 39999 / 2; with the
  // count it also shows an item lost while another came twice.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Queue, AbortedReceiverLeavesItemsForTheNextOne) {
  Runtime rt(2, 1);
  auto [tx, rx] = make_queue<int>();
  std::promise<void> first_ended;
  auto handle = rt.spawn([&rx = rx, &first_ended]() -> Task<void> {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } signal{first_ended};
    co_await rx.wait();
    ADD_FAILURE() << "woken without an item";
  });
  handle.abort();
  // The aborted wait must have ended before the send, or the item could wake it and reach the
  // failure line.
  ASSERT_EQ(first_ended.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  tx.send(7);
  EXPECT_EQ(rx.try_receive(), 7);
}

}  // namespace
}  // namespace quillor
