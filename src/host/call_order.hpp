#pragma once
// Page calls take effect in the order they arrived. A call takes a ticket when WebKit hands it
// over; its body is read in chunks, so bodies finish in any order, and a finished call waits
// until every earlier one has run. Calls then run one at a time on the given executor.
//
// Thread contract: thread-safe. A running call holds its turn; the next call starts when the last
// copy of the turn is gone, so a call that answers later (after a wait elsewhere) keeps the ones
// behind it waiting without keeping a thread. A place dropped without being readied gives up its
// turn with nothing to run, so a call lost on the way never stops the ones after it.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace quillor::host {

class CallOrder : public std::enable_shared_from_this<CallOrder> {
 public:
  using Turn = std::shared_ptr<void>;
  using Run = std::function<void(Turn turn)>;

  // One call's place in arrival order. Move-only; readied at most once.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place();

    std::uint64_t ticket() const { return ticket_; }
    // The call can run: `run` is called with its turn once every earlier call is done.
    void ready(Run run);

   private:
    friend class CallOrder;
    Place(std::weak_ptr<CallOrder> order, std::uint64_t ticket)
        : order_(std::move(order)), ticket_(ticket) {}

    std::weak_ptr<CallOrder> order_;  // empty once readied
    std::uint64_t ticket_ = 0;
  };

  explicit CallOrder(boost::asio::any_io_executor executor);

  // The next place, in arrival order.
  Place arrive();

 private:
  void ready(std::uint64_t ticket, Run run);
  void start_next(std::unique_lock<std::mutex>& lock);
  void finished();

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t head_ = 0;  // the ticket whose turn is next or running
  bool running_ = false;
  std::map<std::uint64_t, Run> waiting_;
};

}  // namespace quillor::host
