// The test gateway over TLS (wss): the handshake, then Beast's WebSocket code for this stream type.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "gateway/test_gateway_ws.hpp"

namespace quillor::test_gateway {

Task<void> TestGateway::Impl::serve_tls(std::size_t index, ConnectionScript script,
                                        tcp::socket socket) {
  beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (ec) co_return;
  co_await serve_http(index, std::move(script), std::move(stream));
}

}  // namespace quillor::test_gateway
