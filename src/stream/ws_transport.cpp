// The one translation unit of the client that includes Boost.Beast (it is slow to compile).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "stream/transport.hpp"

namespace quillor {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error connect_error(std::string underlying) {
  return Error(std::move(underlying)).context("gateway connect failed");
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
class WsConnection final : public GatewayConnection,
                           public std::enable_shared_from_this<WsConnection<Ws>> {
 public:
  WsConnection(Ws ws, std::shared_ptr<void> keep_alive)
      : keep_alive_(std::move(keep_alive)), ws_(std::move(ws)) {
    auto [tx, rx] = make_queue<IncomingFrame>();
    incoming_tx_ = std::move(tx);
    incoming_rx_ = std::move(rx);
  }

  // The reader owns a reference, so the stream outlives a pending read after drop().
  void start_reader() {
    asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this(), std::move(incoming_tx_)),
                   asio::detached);
  }

  Task<Result<void>> send_text(std::string_view text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text.data(), text.size()), kTuple);
    (void)n;
    if (ec) co_return Err(ec.message());
    co_return Ok();
  }

  Task<Result<void>> send_binary(std::span<const std::uint8_t> bytes) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    if (ec) co_return Err(ec.message());
    co_return Ok();
  }

  Receiver<IncomingFrame>& incoming() override { return incoming_rx_; }

  void drop() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  ~WsConnection() override = default;

 private:
  static Task<void> read_loop(std::shared_ptr<WsConnection> self, Sender<IncomingFrame> tx) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      (void)n;
      if (ec) {
        if (ec == websocket::error::closed || ec == asio::error::eof)
          tx.send({IncomingFrame::Kind::end, {}});
        else
          tx.send({IncomingFrame::Kind::error, ec.message()});
        co_return;
      }
      if (self->ws_.got_text())
        tx.send({IncomingFrame::Kind::text, beast::buffers_to_string(buffer.data())});
      else
        tx.send({IncomingFrame::Kind::other, {}});
    }
  }

  std::shared_ptr<void> keep_alive_;  // the TLS context outlives the stream
  Ws ws_;
  Sender<IncomingFrame> incoming_tx_;
  Receiver<IncomingFrame> incoming_rx_;
};

// Owns the attempt's objects, so abandon() can close them while the attempt is suspended.
class Attempt final : public PendingConnect, public std::enable_shared_from_this<Attempt> {
 public:
  explicit Attempt(const asio::any_io_executor& ex) : resolver_(ex), tcp_(ex) {}

  void abandon() override {
    if (finished_ || abandoned_) return;
    abandoned_ = true;
    resolver_.cancel();
    // Only the stage that currently owns the socket may touch it (the others are moved-from).
    switch (stage_) {
      case Stage::connecting: tcp_.close(); break;
      case Stage::tls_handshake: beast::get_lowest_layer(*tls_).close(); break;
      case Stage::plain_ws: beast::get_lowest_layer(*plain_ws_).close(); break;
      case Stage::tls_ws: beast::get_lowest_layer(*tls_ws_).close(); break;
    }
  }

  static Task<void> run(std::shared_ptr<Attempt> self, GatewayEndpoint ep, std::string auth,
                        Sender<ConnectResult> done) {
    auto result = co_await self->connect(std::move(ep), std::move(auth));
    self->finished_ = true;
    done.send(std::move(result));
  }

 private:
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  template <class Ws>
  static void configure(Ws& ws, const std::string& auth) {
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator(
        [auth](websocket::request_type& req) { req.set(http::field::authorization, auth); }));
  }

  template <class Ws>
  Task<Result<void>> upgrade(Ws& ws, const GatewayEndpoint& ep) {
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, ep.host_header, ep.target, kTuple);
    if (ec) {
      if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
        co_return Err(connect_error(fmt::format("upgrade refused with HTTP status {}",
                                                response.result_int())));
      co_return Err(connect_error(ec.message()));
    }
    co_return Ok();
  }

  Task<ConnectResult> connect(GatewayEndpoint ep, std::string auth) {
    auto [rec, results] = co_await resolver_.async_resolve(ep.host, ep.port, kTuple);
    if (abandoned_) co_return Err(connect_error("attempt abandoned"));
    if (rec) co_return Err(connect_error(rec.message()));
    auto [cec, endpoint] = co_await tcp_.async_connect(results, kTuple);
    (void)endpoint;
    if (abandoned_) co_return Err(connect_error("attempt abandoned"));
    if (cec) co_return Err(connect_error(cec.message()));

    if (!ep.secure) {
      plain_ws_.emplace(std::move(tcp_));
      stage_ = Stage::plain_ws;
      configure(*plain_ws_, auth);
      auto up = co_await upgrade(*plain_ws_, ep);
      if (!up) co_return Err(std::move(up).error());
      if (abandoned_) co_return Err(connect_error("attempt abandoned"));
      auto conn = std::make_shared<WsConnection<PlainWs>>(std::move(*plain_ws_), nullptr);
      conn->start_reader();
      co_return hand_over(std::move(conn));
    }

    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    boost::system::error_code vec;
    ctx->set_default_verify_paths(vec);
    if (vec) co_return Err(connect_error(vec.message()));
    ctx->set_verify_mode(ssl::verify_peer, vec);
    tls_.emplace(std::move(tcp_), *ctx);
    stage_ = Stage::tls_handshake;
    // An IP literal is no valid SNI name; certificates still have to name the address.
    if (!is_ip_literal(ep.host) && !SSL_set_tlsext_host_name(tls_->native_handle(), ep.host.c_str()))
      co_return Err(connect_error("cannot set the TLS server name"));
    tls_->set_verify_callback(ssl::host_name_verification(ep.host), vec);
    auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client, kTuple);
    if (abandoned_) co_return Err(connect_error("attempt abandoned"));
    if (hec) co_return Err(connect_error(tls_error_text(hec)));
    tls_ws_.emplace(std::move(*tls_));
    stage_ = Stage::tls_ws;
    configure(*tls_ws_, auth);
    auto up = co_await upgrade(*tls_ws_, ep);
    if (!up) co_return Err(std::move(up).error());
    if (abandoned_) co_return Err(connect_error("attempt abandoned"));
    auto conn = std::make_shared<WsConnection<TlsWs>>(std::move(*tls_ws_), ctx);
    conn->start_reader();
    co_return hand_over(std::move(conn));
  }

  static std::string tls_error_text(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (ec.category() == asio::error::get_ssl_category()) {
      const auto reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) text = "TLS certificate verification failed";
    }
    return text;
  }

  // The session sees a plain unique_ptr; the shared object stays alive for its reader.
  template <class Conn>
  static std::unique_ptr<GatewayConnection> hand_over(std::shared_ptr<Conn> conn) {
    struct Handle final : GatewayConnection {
      explicit Handle(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
      ~Handle() override { c_->drop(); }
      Task<Result<void>> send_text(std::string_view t) override { return c_->send_text(t); }
      Task<Result<void>> send_binary(std::span<const std::uint8_t> b) override {
        return c_->send_binary(b);
      }
      Receiver<IncomingFrame>& incoming() override { return c_->incoming(); }
      void drop() override { c_->drop(); }
      std::shared_ptr<Conn> c_;
    };
    return std::make_unique<Handle>(std::move(conn));
  }

  tcp::resolver resolver_;
  beast::tcp_stream tcp_;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  std::optional<PlainWs> plain_ws_;
  std::optional<TlsWs> tls_ws_;
  enum class Stage { connecting, tls_handshake, plain_ws, tls_ws };
  Stage stage_ = Stage::connecting;
  bool abandoned_ = false;
  bool finished_ = false;
};

class WebSocketConnector final : public GatewayConnector {
 public:
  std::shared_ptr<PendingConnect> start(const asio::any_io_executor& executor,
                                        GatewayEndpoint endpoint, std::string authorization,
                                        Sender<ConnectResult> done) override {
    auto attempt = std::make_shared<Attempt>(executor);
    asio::co_spawn(executor,
                   Attempt::run(attempt, std::move(endpoint), std::move(authorization),
                                std::move(done)),
                   asio::detached);
    return attempt;
  }
};

}  // namespace

std::shared_ptr<GatewayConnector> make_websocket_connector() {
  return std::make_shared<WebSocketConnector>();
}

}  // namespace quillor
