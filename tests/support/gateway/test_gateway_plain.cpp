// The test gateway over plain TCP (ws): Beast's WebSocket code for this stream type alone.
#include "gateway/test_gateway_ws.hpp"

namespace quillor::test_gateway {

Task<void> TestGateway::Impl::serve_plain(std::size_t index, ConnectionScript script,
                                          tcp::socket socket) {
  co_await serve_http(index, std::move(script), beast::tcp_stream(std::move(socket)));
}

}  // namespace quillor::test_gateway
