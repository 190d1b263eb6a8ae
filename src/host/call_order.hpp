#pragma once
// Page calls take effect in the order they arrived. A call takes a ticket when WebKit hands it
// over; its body is read in chunks, so bodies finish in any order, and a finished call waits
// until every earlier one has run. Calls then run one at a time on the given executor.
//
// Thread contract: thread-safe. A running call holds its turn; the next call starts when the last
// copy of the turn is gone, so a call that answers later (after a wait elsewhere) keeps the ones
// behind it waiting without keeping a thread.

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

  explicit CallOrder(boost::asio::any_io_executor executor);

  // The next ticket, in arrival order.
  std::uint64_t arrive();
  // The call of `ticket` can run: `run` is called with its turn once every earlier call is done.
  void ready(std::uint64_t ticket, Run run);

 private:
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
