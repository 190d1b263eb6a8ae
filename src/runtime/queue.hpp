#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/waiter.hpp"

namespace quillor {

namespace asio = boost::asio;

// An unbounded multi-producer single-consumer queue for coroutines.
//
// No item is ever lost: `wait()` only reports that an item is ready and never takes one, so
// racing it against a timer or another queue (`co_await (rx.wait() || timer)`) and losing the
// race leaves the item in the queue. `receive()` takes the next item, waiting for one.
//
// The queue closes for the receiver when every Sender is gone (after the buffered items are
// drained). Items sent after the Receiver is gone are dropped silently. Thread-safe: senders may
// live on any thread, including the audio callback's (send locks briefly and may allocate).
template <class T>
class Receiver;

template <class T>
class Sender;

namespace detail {
template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaiterSlot waiter;  // the receiver's pending wait(), if any

  bool ready_locked() const { return !items.empty() || senders == 0; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Answers false when the item was dropped (receiver gone or this sender released).
  bool send(T item) const {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->items.push_back(std::move(item));
    state_->waiter.wake_locked();
    return true;
  }

  // Gives up this sender early; the queue closes when the last one is released.
  void release() {
    if (!state_) return;
    {
      std::unique_lock lock(state_->mutex);
      if (--state_->senders == 0) state_->waiter.wake_locked();
    }
    state_.reset();
  }

  bool is_closed() const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) { add(); }
  void add() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    close();
    state_ = std::move(other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Takes the next item without waiting; none when the queue is empty (or closed).
  std::optional<T> try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    return item;
  }

  // True when no sender is left and the buffer is drained.
  bool is_closed() const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::unique_lock lock(state_->mutex);
    return state_->items.size();
  }

  // Completes when an item is ready or the queue has closed; takes nothing. Cancellable
  // (throws operation_aborted when the awaiting task is cancelled, with nothing lost).
  asio::awaitable<void> wait() {
    auto state = state_;
    if (!state) co_return;
    auto* raw = state.get();
    co_await detail::async_wait_list(&state, state->waiter.list(), state->mutex,
                                     [raw] { return raw->ready_locked(); });
  }

  // The next item, waiting for one; none once the queue has closed and is drained.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (is_closed()) co_return std::nullopt;
      co_await wait();
    }
  }

  // Drops everything buffered and refuses later sends.
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    state_->receiver_alive = false;
    state_->items.clear();
    state_->waiter.cancel_locked();
    lock.unlock();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  Sender<T> tx(state);
  Receiver<T> rx(state);
  return {std::move(tx), std::move(rx)};
}

}  // namespace quillor
