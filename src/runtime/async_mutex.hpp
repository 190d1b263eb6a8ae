#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/waiter.hpp"

namespace quillor {

// A first-come-first-served async mutex guarding a value of type T (the dictation session slot
// is an AsyncMutex<std::optional<DictationSession>>). Waiters get the lock in arrival order; a
// cancelled waiter leaves the queue without taking the lock. Thread-safe.
template <class T = std::monostate>
class AsyncMutex {
  struct State {
    std::mutex mutex;
    bool locked = false;
    detail::WaiterList waiters;
    T value{};
  };

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      unlock();
      state_ = std::move(other.state_);
      return *this;
    }
    ~Guard() { unlock(); }
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    explicit operator bool() const { return state_ != nullptr; }
    void unlock() {
      if (!state_) return;
      std::unique_lock lock(state_->mutex);
      // Hand the lock straight to the oldest waiter, so nobody can overtake it.
      if (!state_->waiters.wake_one_locked()) state_->locked = false;
      lock.unlock();
      state_.reset();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  template <class... Args>
  explicit AsyncMutex(std::in_place_t, Args&&... args) : state_(std::make_shared<State>()) {
    state_->value = T(std::forward<Args>(args)...);
  }

  // Waits for the lock in arrival order.
  boost::asio::awaitable<Guard> lock() {
    auto state = state_;
    bool handed_over = false;
    {
      std::unique_lock l(state->mutex);
      if (!state->locked) {
        state->locked = true;
        co_return Guard(state);
      }
    }
    // Woken only by an unlock that handed the lock to us (locked stays true).
    auto* raw = state.get();
    bool* taken = &handed_over;
    co_await detail::async_wait_list(&state, state->waiters, state->mutex, [raw, taken] {
      if (!raw->locked) {
        raw->locked = true;
        *taken = true;
      }
      return *taken;
    });
    co_return Guard(state);
  }

  // Takes the lock only when it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    std::unique_lock l(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillor
