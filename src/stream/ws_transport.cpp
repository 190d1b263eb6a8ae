// The connector: resolution and TCP here; the upgrade of each stream type in a file of its own
// (ws_upgrade_plain.cpp, ws_upgrade_tls.cpp), since Beast is slow to compile.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stream/transport.hpp"
#include "stream/ws_upgrade.hpp"

namespace quillor {
namespace ws {

Error connect_error(std::string underlying) {
  return Error(std::move(underlying)).context("gateway connect failed");
}

}  // namespace ws

namespace {

using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using ws::connect_error;

// Owns the attempt's objects, so abandon() can close them while the attempt is suspended.
class Attempt final : public PendingConnect, public std::enable_shared_from_this<Attempt> {
 public:
  explicit Attempt(const asio::any_io_executor& ex)
      : resolver_(ex), tcp_(ex), control_(std::make_shared<ws::AttemptControl>()) {}

  void abandon() override {
    if (finished_ || control_->abandoned) return;
    control_->abandoned = true;
    resolver_.cancel();
    // Only the stage that currently owns the socket may touch it (the others are moved-from).
    if (connecting_)
      tcp_.close();
    else if (control_->close)
      control_->close();
  }

  static Task<void> run(std::shared_ptr<Attempt> self, GatewayEndpoint ep, std::string auth,
                        Sender<ConnectResult> done) {
    auto result = co_await self->connect(std::move(ep), std::move(auth));
    self->finished_ = true;
    done.send(std::move(result));
  }

 private:
  Task<ConnectResult> connect(GatewayEndpoint ep, std::string auth) {
    auto [rec, results] = co_await resolver_.async_resolve(ep.host, ep.port, kTuple);
    if (control_->abandoned) co_return Err(connect_error("attempt abandoned"));
    if (rec) co_return Err(connect_error(rec.message()));
    auto [cec, endpoint] = co_await tcp_.async_connect(results, kTuple);
    (void)endpoint;
    if (control_->abandoned) co_return Err(connect_error("attempt abandoned"));
    if (cec) co_return Err(connect_error(cec.message()));
    connecting_ = false;
    if (!ep.secure)
      co_return co_await ws::upgrade_plain(control_, std::move(tcp_), std::move(ep),
                                           std::move(auth));
    co_return co_await ws::upgrade_tls(control_, std::move(tcp_), std::move(ep), std::move(auth));
  }

  tcp::resolver resolver_;
  boost::beast::tcp_stream tcp_;
  std::shared_ptr<ws::AttemptControl> control_;
  bool connecting_ = true;
  bool finished_ = false;
};

class WebSocketConnector final : public GatewayConnector {
 public:
  std::shared_ptr<PendingConnect> start(const asio::any_io_executor& executor,
                                        GatewayEndpoint endpoint, std::string authorization,
                                        Sender<ConnectResult> done) override {
    auto attempt = std::make_shared<Attempt>(executor);
    asio::co_spawn(
        executor,
        Attempt::run(attempt, std::move(endpoint), std::move(authorization), std::move(done)),
        asio::detached);
    return attempt;
  }
};

}  // namespace

std::shared_ptr<GatewayConnector> make_websocket_connector() {
  return std::make_shared<WebSocketConnector>();
}

}  // namespace quillor
