#pragma once
// Inside the WebSocket transport: what follows the TCP connection, one translation unit per stream
// type (ws_upgrade_plain.cpp, ws_upgrade_tls.cpp). Beast compiles its whole WebSocket machinery
// once per stream type, so each type in a file of its own halves the slowest compile of a build.

#include <boost/beast/core/tcp_stream.hpp>

#include <functional>
#include <memory>
#include <string>

#include "runtime/error.hpp"
#include "stream/transport.hpp"

namespace quillor::ws {

// Shared by a connection attempt and its current stage, all on the attempt's executor.
struct AttemptControl {
  bool abandoned = false;
  // Closes the socket of the stage that owns it now; empty when no stage does.
  std::function<void()> close;
};

// Sets `close` for as long as it lives.
class CloseWhileOwned {
 public:
  CloseWhileOwned(AttemptControl& control, std::function<void()> close) : control_(control) {
    control_.close = std::move(close);
  }
  ~CloseWhileOwned() { control_.close = nullptr; }
  CloseWhileOwned(const CloseWhileOwned&) = delete;
  CloseWhileOwned& operator=(const CloseWhileOwned&) = delete;

 private:
  AttemptControl& control_;
};

// "gateway connect failed: <underlying>".
Error connect_error(std::string underlying);

// The WebSocket upgrade over a connected TCP stream (ws), with `authorization` as the
// Authorization header.
Task<ConnectResult> upgrade_plain(std::shared_ptr<AttemptControl> control,
                                  boost::beast::tcp_stream tcp, GatewayEndpoint endpoint,
                                  std::string authorization);
// TLS (peer chain against the system's roots, host name, SNI), then the upgrade (wss).
Task<ConnectResult> upgrade_tls(std::shared_ptr<AttemptControl> control,
                                boost::beast::tcp_stream tcp, GatewayEndpoint endpoint,
                                std::string authorization);

}  // namespace quillor::ws
