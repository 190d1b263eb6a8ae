/*
 * Performs the WebSocket handshake on a stream that is already connected, then moves that stream
 * into a shared connection object. A reader coroutine turns what arrives into IncomingFrame values
 * on a queue, while sends write to the same stream from the caller's coroutine. The session holds
 * only a handle. Destroying it closes the socket, so the pending read fails, the reader returns
 * and the last reference to the connection goes away.
 */
#pragma once
// Inside the WebSocket transport: one open connection over a Beast WebSocket stream, and the
// upgrade that makes it. Included by the one translation unit of each stream type only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include "stream/ws_upgrade.hpp"

namespace quillor::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
// Makes each co_await return its error code in a tuple instead of throwing, so failures are
// handled as values.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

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
    // shared_from_this() needs an owning shared_ptr, so this cannot run in the constructor. The
    // sender is moved into the coroutine, which leaves nothing for a second call: start the reader
    // once.
    asio::co_spawn(ws_.get_executor(), read_loop(this->shared_from_this(), std::move(incoming_tx_)),
                   asio::detached);
  }

  Task<Result<void>> send_text(std::string_view text) override {
    // The text or binary mode stays set on the stream, so each send sets its own before writing.
    // The view is not copied here: its bytes must stay valid until the await finishes, and Beast
    // allows only one write at a time on a stream.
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
    // The error code absorbs a failed shutdown, such as on a socket already closed: Handle's
    // destructor calls drop() again after an explicit one. No WebSocket close frame is sent.
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close();
  }

  ~WsConnection() override = default;

 private:
  static Task<void> read_loop(std::shared_ptr<WsConnection> self, Sender<IncomingFrame> tx) {
    for (;;) {
      // A fresh buffer for each message, since async_read appends to what the buffer already
      // holds.
      beast::flat_buffer buffer;
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      (void)n;
      if (ec) {
        // A close frame or a plain end of the TCP stream counts as a normal end. Any other failure
        // is passed on with its text. Either way exactly one final frame is queued before the loop
        // stops.
        if (ec == websocket::error::closed || ec == asio::error::eof)
          tx.send({IncomingFrame::Kind::end, {}});
        else
          tx.send({IncomingFrame::Kind::error, ec.message()});
        co_return;
      }
      // got_text() describes the message just read. A binary message is queued as `other` without
      // its bytes.
      if (self->ws_.got_text())
        tx.send({IncomingFrame::Kind::text, beast::buffers_to_string(buffer.data())});
      else
        tx.send({IncomingFrame::Kind::other, {}});
    }
  }

  // Must stay declared before ws_: members are destroyed in reverse order. Null for a plain TCP
  // stream.
  std::shared_ptr<void> keep_alive_;  // the TLS context outlives the stream
  Ws ws_;
  Sender<IncomingFrame> incoming_tx_;
  Receiver<IncomingFrame> incoming_rx_;
};

// The session sees a plain unique_ptr; the shared object stays alive for its reader.
template <class Conn>
std::unique_ptr<GatewayConnection> hand_over(std::shared_ptr<Conn> conn) {
  struct Handle final : GatewayConnection {
    explicit Handle(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
    // Without this the reader's own reference would keep the connection and its socket open after
    // the session let go.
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

// The upgrade over `next_layer` (connected, and through TLS for wss), then the connection. The
// stream is closed by abandon() while the handshake is pending.
template <class NextLayer>
Task<ConnectResult> upgrade(std::shared_ptr<AttemptControl> control, NextLayer next_layer,
                            const GatewayEndpoint& ep, const std::string& auth,
                            std::shared_ptr<void> keep_alive) {
  using Ws = websocket::stream<NextLayer>;
  auto ws = std::make_shared<Ws>(std::move(next_layer));
  // No handshake limit, no idle limit and no keep-alive pings: a silent server is waited for until
  // abandon() closes the socket or the connection fails.
  ws->set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  ws->set_option(websocket::stream_base::decorator(
      [auth](websocket::request_type& req) { req.set(http::field::authorization, auth); }));
  {
    // The hook shares ownership of the stream, and its scope ends before the stream is moved from
    // below, so abandon() cannot reach a moved-from object.
    CloseWhileOwned owned(*control, [ws] { beast::get_lowest_layer(*ws).close(); });
    if (control->abandoned) co_return Err(connect_error("attempt abandoned"));
    websocket::response_type response;
    // `ep` and `auth` are references, so the caller must keep both alive until this coroutine
    // finishes.
    auto [ec] = co_await ws->async_handshake(response, ep.host_header, ep.target, kTuple);
    if (ec) {
      // Here the server did answer, so its status is more useful than Beast's text: a 401 gives
      // "upgrade refused with HTTP status 401".
      if (ec == websocket::error::upgrade_declined && response.result_int() != 0)
        co_return Err(connect_error(
            fmt::format("upgrade refused with HTTP status {}", response.result_int())));
      co_return Err(connect_error(ec.message()));
    }
    // abandon() may come after the handshake has succeeded but before this coroutine resumes; `ec`
    // is then clear and only the flag tells.
    if (control->abandoned) co_return Err(connect_error("attempt abandoned"));
  }
  auto conn = std::make_shared<WsConnection<Ws>>(std::move(*ws), std::move(keep_alive));
  conn->start_reader();
  co_return hand_over(std::move(conn));
}

}  // namespace quillor::ws
