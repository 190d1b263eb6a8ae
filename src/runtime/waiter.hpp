#pragma once
// Internal building blocks of the queue and the async mutex: a type-erased pending wait that
// completes on its own executor, and its cancellation.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>

namespace quillor::detail {

namespace asio = boost::asio;

struct PendingWait {
  virtual ~PendingWait() = default;
  // Posts the completion to the waiter's executor; never runs it inline.
  virtual void complete(boost::system::error_code ec) = 0;
};

template <class Handler>
struct PendingWaitImpl final : PendingWait {
  explicit PendingWaitImpl(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(asio::get_associated_executor(handler))) {}
  void complete(boost::system::error_code ec) override {
    auto ex = work.get_executor();
    asio::post(ex, [h = std::move(handler), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
  }
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
};

// Waiters in arrival order; ids let a cancellation find its own entry.
class WaiterList {
 public:
  std::uint64_t push_locked(std::unique_ptr<PendingWait> w) {
    const auto id = next_id_++;
    list_.push_back({id, std::move(w)});
    return id;
  }
  bool empty_locked() const { return list_.empty(); }
  // Completes the oldest waiter; false when there was none.
  bool wake_one_locked(boost::system::error_code ec = {}) {
    if (list_.empty()) return false;
    auto w = std::move(list_.front().wait);
    list_.pop_front();
    w->complete(ec);
    return true;
  }
  void wake_all_locked(boost::system::error_code ec = {}) {
    while (wake_one_locked(ec)) {
    }
  }
  bool cancel_locked(std::uint64_t id) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->id == id) {
        auto w = std::move(it->wait);
        list_.erase(it);
        w->complete(asio::error::operation_aborted);
        return true;
      }
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::unique_ptr<PendingWait> wait;
  };
  std::deque<Entry> list_;
  std::uint64_t next_id_ = 1;
};

// The queue has one receiver, so at most one pending wait.
class WaiterSlot {
 public:
  std::uint64_t set_locked(std::unique_ptr<PendingWait> w) { return list_.push_locked(std::move(w)); }
  void wake_locked() { list_.wake_all_locked(); }
  void cancel_locked() { list_.wake_all_locked(asio::error::operation_aborted); }
  WaiterList& list() { return list_; }

 private:
  WaiterList list_;
};

// Suspends until `ready()` holds (checked under `mutex`) or the list wakes the waiter.
// `owner` (a shared_ptr living in the awaiting coroutine's frame) owns the list and the mutex;
// the cancellation handler holds it weakly. Not a coroutine itself: the initiation is stored in
// the returned awaitable and runs when it is awaited.
//
// The initiation and `ready` must capture only trivially destructible values: g++ 12 can destroy
// the by-value arguments of asio's awaitable initiation twice, which corrupts reference counts.
template <class Owner, class Ready>
asio::awaitable<void> async_wait_list(const std::shared_ptr<Owner>* owner, WaiterList& list,
                                      std::mutex& mutex, Ready ready) {
  static_assert(std::is_trivially_destructible_v<Ready>);
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [owner, list_ptr = &list, mutex_ptr = &mutex, ready](auto handler) mutable {
        std::unique_lock lock(*mutex_ptr);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto pending = std::make_unique<PendingWaitImpl<decltype(handler)>>(std::move(handler));
        if (ready()) {
          pending->complete({});
          return;
        }
        const auto id = list_ptr->push_locked(std::move(pending));
        if (slot.is_connected()) {
          std::weak_ptr<Owner> weak = *owner;
          slot.assign([weak, list_ptr, mutex_ptr, id](asio::cancellation_type) {
            if (auto alive = weak.lock()) {
              std::unique_lock l(*mutex_ptr);
              list_ptr->cancel_locked(id);
            }
          });
        }
      },
      asio::use_awaitable);
}

}  // namespace quillor::detail
