/*
 * Drives coroutines with a clock that moves only when told to, so sleeps are tested without real
 * waiting. Each case first runs the context until idle, which brings the coroutines to their
 * sleep, then advances or aborts and looks at what woke and how many sleepers remain.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quillor {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WakesSleepersInDeadlineOrderIncludingTimersSetWhileAdvancing) {
  asio::io_context io;
  ManualClock clock(io);
  std::vector<std::string> log;
  auto at = [&](std::string name, Clock::duration d) {
    // The name and duration are copied because the call to at returns before the sleeper resumes.
    asio::co_spawn(io, [&clock, &log, name, d]() -> Task<void> {
      co_await clock.sleep_for(d);
      log.push_back(name);
      if (name == "a") {
        co_await clock.sleep_for(100ms);  // due at 500 ms, inside the same advance
        log.push_back("a+100");
      }
    }, asio::detached);
  };
  at("c", 900ms);
  at("a", 400ms);
  at("b", 700ms);
  clock.run_until_idle();
  clock.advance(399ms);
  EXPECT_TRUE(log.empty());
  clock.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a"}));
  // This step goes from 400 to 1400 ms and so passes the deadlines at 500, 700 and 900 ms, in that
  // order.
  clock.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "a+100", "b", "c"}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(ManualClock, AbortedSleepEndsWithoutWaking) {
  asio::io_context io;
  ManualClock clock(io);
  bool woke = false, ended = false;
  auto handle = Spawner::spawn(io.get_executor(), [&]() -> Task<void> {
    struct End {
      bool& e;
      ~End() { e = true; }
    } end{ended};
    co_await clock.sleep_for(15s);
    woke = true;
  });
  clock.run_until_idle();
  EXPECT_EQ(clock.sleepers(), 1u);
  handle.abort();
  // The context has to run again so that the aborted coroutine can unwind before the flags are
  // read.
  clock.run_until_idle();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(handle.finished());
}

}  // namespace
}  // namespace quillor
