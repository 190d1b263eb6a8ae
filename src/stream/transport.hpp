#pragma once
// The seam between the session logic and the WebSocket library: the session speaks to a
// GatewayConnector and its GatewayConnections only, so the logic carries no TLS or WebSocket
// code and can run over other transports in tests.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor {

// Where one connection attempt goes, taken from the gateway URL.
struct GatewayEndpoint {
  bool secure = false;      // wss
  std::string host;         // for resolution, SNI and certificate checks (no IPv6 brackets)
  std::string port;         // explicit, or the scheme's default
  std::string host_header;  // as written in the URL, with the port when one was given
  std::string target;       // path and query, "/" at least
};

// Fails with the URL parser's own complaint.
Result<GatewayEndpoint> parse_gateway_url(std::string_view url);
// "Bearer <token>" when that is a valid header value: every byte a tab or at least 0x20 and not
// 0x7F. Else the error "invalid auth token for header".
Result<std::string> bearer_header_value(std::string_view token);

struct IncomingFrame {
  enum class Kind { text, other, end, error };
  Kind kind = Kind::other;
  std::string data;  // text frames: the text; error: the error's description
};

// One open WebSocket. Used only from the session task's executor: at most one send at a time,
// and frames arrive through `incoming()` in order (read by a reader of the transport's own, so
// waiting on them never disturbs the stream).
class GatewayConnection {
 public:
  virtual ~GatewayConnection() = default;
  virtual Task<Result<void>> send_text(std::string_view text) = 0;
  virtual Task<Result<void>> send_binary(std::span<const std::uint8_t> bytes) = 0;
  // Ends with one frame of kind end or error, then the queue closes.
  virtual Receiver<IncomingFrame>& incoming() = 0;
  // Closes the socket without a close handshake; idempotent.
  virtual void drop() = 0;
};

using ConnectResult = Result<std::unique_ptr<GatewayConnection>>;

// A connection attempt in flight, started on the session task's executor.
class PendingConnect {
 public:
  virtual ~PendingConnect() = default;
  // Ends the attempt as soon as possible (sockets closed, resolution cancelled); its result may
  // still arrive and is then dropped by the caller. Call on the attempt's executor.
  virtual void abandon() = 0;
};

class GatewayConnector {
 public:
  virtual ~GatewayConnector() = default;
  // Starts one attempt (resolution, TCP, TLS for wss, WebSocket upgrade carrying
  // `authorization` as the Authorization header) and sends its one result to `done`.
  virtual std::shared_ptr<PendingConnect> start(const boost::asio::any_io_executor& executor,
                                                GatewayEndpoint endpoint,
                                                std::string authorization,
                                                Sender<ConnectResult> done) = 0;
};

// The real connector: TCP/TLS WebSocket; wss verifies the peer chain against the system's
// trusted roots (SSL_CERT_FILE and SSL_CERT_DIR keep their OpenSSL meaning) and the host name,
// and sends SNI.
std::shared_ptr<GatewayConnector> make_websocket_connector();

}  // namespace quillor
