/*
 * Sleeps in real time on an Asio timer, or in virtual time through a list of parked waits. A
 * virtual sleep stores its completion handler under an id, and either advance() or a cancellation
 * takes it out of the list and completes it. Both work under the one state mutex, so a parked wait
 * completes only once.
 */
#include "runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <vector>

namespace quillor {

namespace asio = boost::asio;

asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

struct ManualClock::State {
  struct Sleeper {
    time_point deadline;
    std::uint64_t id;
    std::unique_ptr<detail::PendingWait> wait;
  };
  mutable std::mutex mutex;
  time_point now{std::chrono::steady_clock::duration::zero()};
  std::vector<Sleeper> sleepers;
  std::uint64_t next_id = 1;

  void cancel(std::uint64_t id) {
    std::unique_lock lock(mutex);
    auto it = std::find_if(sleepers.begin(), sleepers.end(),
                           [id](const Sleeper& s) { return s.id == id; });
    // A cancellation that arrives after the wake-up finds no entry with its id and does nothing.
    if (it == sleepers.end()) return;
    auto w = std::move(it->wait);
    sleepers.erase(it);
    w->complete(asio::error::operation_aborted);
  }
};

ManualClock::ManualClock(asio::io_context& io) : io_(io), state_(std::make_shared<State>()) {}

Clock::time_point ManualClock::now() const {
  std::unique_lock lock(state_->mutex);
  return state_->now;
}

asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  // Only trivially destructible captures (see waiter.hpp); the clock outlives its sleepers.
  State* raw = state_.get();
  const std::shared_ptr<State>* owner = &state_;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [raw, owner, deadline](auto handler) {
        State* state = raw;
        std::unique_lock lock(state->mutex);
        // Read first, because the next statement moves the handler away.
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending =
            std::make_unique<detail::PendingWaitImpl<decltype(handler)>>(std::move(handler));
        // A deadline already reached is completed here and never enters the list.
        if (deadline <= state->now) {
          pending->complete({});
          return;
        }
        const auto id = state->next_id++;
        state->sleepers.push_back({deadline, id, std::move(pending)});
        if (slot.is_connected()) {
          // Weak, so that the cancellation hook does not keep the state alive.
          std::weak_ptr<State> weak = *owner;
          slot.assign([weak, id](asio::cancellation_type) {
            if (auto alive = weak.lock()) alive->cancel(id);
          });
        }
      },
      asio::use_awaitable);
}

void ManualClock::run_until_idle() {
  for (;;) {
    // Running out of work leaves the context stopped, and a stopped context would run nothing in
    // the next poll().
    io_.restart();
    if (io_.poll() == 0) break;
  }
}

void ManualClock::advance(duration d) {
  time_point target;
  {
    std::unique_lock lock(state_->mutex);
    target = state_->now + d;
  }
  // From 0 with sleepers at 3 and 8, advance(5) wakes the first at 3; if that task sleeps 1 more
  // it wakes at 4, then time ends at 5 and 8 stays parked. Handlers run before the lock is taken,
  // since they may need the mutex themselves.
  for (;;) {
    run_until_idle();
    std::unique_lock lock(state_->mutex);
    auto it = std::min_element(state_->sleepers.begin(), state_->sleepers.end(),
                               [](const State::Sleeper& a, const State::Sleeper& b) {
                                 return a.deadline < b.deadline ||
                                        (a.deadline == b.deadline && a.id < b.id);
                               });
    if (it == state_->sleepers.end() || it->deadline > target) break;
    state_->now = std::max(state_->now, it->deadline);
    auto w = std::move(it->wait);
    state_->sleepers.erase(it);
    w->complete({});
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->now = std::max(state_->now, target);
  }
  run_until_idle();
}

std::size_t ManualClock::sleepers() const {
  std::unique_lock lock(state_->mutex);
  return state_->sleepers.size();
}

}  // namespace quillor
