#include "host/call_order.hpp"

#include <boost/asio/post.hpp>

#include "runtime/panic.hpp"

namespace quillor::host {

CallOrder::Place::Place(Place&& other) noexcept
    : order_(std::move(other.order_)), ticket_(other.ticket_) {
  other.order_.reset();
}

CallOrder::Place& CallOrder::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Place old(std::move(*this));
    order_ = std::move(other.order_);
    other.order_.reset();
    ticket_ = other.ticket_;
  }
  return *this;
}

CallOrder::Place::~Place() {
  // Lost on the way (an early return or a throw): the turn passes with nothing to run.
  if (auto order = order_.lock()) order->ready(ticket_, [](Turn) {});
}

void CallOrder::Place::ready(Run run) {
  auto order = order_.lock();
  order_.reset();
  if (order) order->ready(ticket_, std::move(run));
}

CallOrder::CallOrder(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

CallOrder::Place CallOrder::arrive() {
  std::lock_guard lock(mutex_);
  return Place(weak_from_this(), next_ticket_++);
}

void CallOrder::ready(std::uint64_t ticket, Run run) {
  std::unique_lock lock(mutex_);
  waiting_.emplace(ticket, std::move(run));
  start_next(lock);
}

void CallOrder::start_next(std::unique_lock<std::mutex>& lock) {
  if (running_) return;
  auto it = waiting_.find(head_);
  if (it == waiting_.end()) return;
  Run run = std::move(it->second);
  waiting_.erase(it);
  running_ = true;
  lock.unlock();
  std::weak_ptr<CallOrder> weak = weak_from_this();
  // The turn ends when its last copy goes. It points at a byte of its own rather than at
  // nothing, so a holder can tell a turn from no turn.
  Turn turn(new char(0), [weak](void* marker) {
    delete static_cast<char*>(marker);
    if (auto alive = weak.lock()) alive->finished();
  });
  // Posted, never run inline: a call that ends at once does not nest the next one in its frame.
  boost::asio::post(executor_, [run = std::move(run), turn = std::move(turn)]() mutable {
    run_guarded([&] { run(std::move(turn)); });
  });
}

void CallOrder::finished() {
  std::unique_lock lock(mutex_);
  running_ = false;
  ++head_;
  start_next(lock);
}

}  // namespace quillor::host
