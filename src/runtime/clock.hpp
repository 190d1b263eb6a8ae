#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <mutex>

#include "runtime/waiter.hpp"

namespace quillor {

// Monotonic time and cancellable sleeps. Timers in logic code go through a Clock so that tests
// can run them in virtual time (ManualClock). Thread-safe.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Completes at `deadline`; throws operation_aborted when the awaiting task is cancelled.
  virtual boost::asio::awaitable<void> sleep_until(time_point deadline) = 0;
  boost::asio::awaitable<void> sleep_for(duration d) { return sleep_until(now() + d); }
};

// Real time on the awaiting coroutine's executor.
class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// Virtual time for tests. Time moves only through advance(), which wakes the sleepers in deadline
// order and lets the io_context run between wake-ups, so timers set by woken tasks are honoured
// within the same advance.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(boost::asio::io_context& io);
  time_point now() const override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;

  // Moves time forward by `d`, running the io_context until idle at each wake-up.
  void advance(duration d);
  // Runs the io_context until no handler is ready (time does not move).
  void run_until_idle();
  // Number of tasks currently sleeping.
  std::size_t sleepers() const;

 private:
  struct State;
  boost::asio::io_context& io_;
  std::shared_ptr<State> state_;
};

}  // namespace quillor
