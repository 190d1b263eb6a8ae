// The ws upgrade: Beast's WebSocket code for a plain TCP stream.
#include "stream/ws_connection.hpp"

namespace quillor::ws {

Task<ConnectResult> upgrade_plain(std::shared_ptr<AttemptControl> control,
                                  boost::beast::tcp_stream tcp, GatewayEndpoint endpoint,
                                  std::string authorization) {
  co_return co_await upgrade(control, std::move(tcp), endpoint, authorization, nullptr);
}

}  // namespace quillor::ws
