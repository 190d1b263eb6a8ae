// The wss connection after TCP: TLS, then Beast's WebSocket code for a TLS stream.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "stream/ws_connection.hpp"

namespace quillor::ws {
namespace {

namespace ssl = asio::ssl;

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string tls_error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  // Only in the SSL category does the value hold a packed OpenSSL error, so the category is tested
  // before the reason is extracted. Other errors, such as a connection reset, keep their own
  // message.
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) text = "TLS certificate verification failed";
  }
  return text;
}

}  // namespace

Task<ConnectResult> upgrade_tls(std::shared_ptr<AttemptControl> control,
                                boost::beast::tcp_stream tcp, GatewayEndpoint endpoint,
                                std::string authorization) {
  using TlsStream = beast::ssl_stream<beast::tcp_stream>;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code vec;
  ctx->set_default_verify_paths(vec);
  if (vec) co_return Err(connect_error(vec.message()));
  ctx->set_verify_mode(ssl::verify_peer, vec);
  auto tls = std::make_shared<TlsStream>(std::move(tcp), *ctx);
  {
    // Closes the TCP socket beneath TLS, which ends a pending handshake. The scope ends before
    // `tls` is moved from, and upgrade() then sets a hook for its own stream.
    CloseWhileOwned owned(*control, [tls] { beast::get_lowest_layer(*tls).close(); });
    if (control->abandoned) co_return Err(connect_error("attempt abandoned"));
    // An IP literal is no valid SNI name; certificates still have to name the address.
    if (!is_ip_literal(endpoint.host) &&
        !SSL_set_tlsext_host_name(tls->native_handle(), endpoint.host.c_str()))
      co_return Err(connect_error("cannot set the TLS server name"));
    // Has to be in place before the handshake, which is when the peer's certificate is checked
    // against the host.
    tls->set_verify_callback(ssl::host_name_verification(endpoint.host), vec);
    auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, kTuple);
    // The flag is tested before the error, so a handshake broken off by abandon() reports "attempt
    // abandoned" and not the socket error that closing caused.
    if (control->abandoned) co_return Err(connect_error("attempt abandoned"));
    if (hec) co_return Err(connect_error(tls_error_text(hec)));
  }
  // `ctx` goes along as the keep-alive pointer. `endpoint` and `authorization` are passed by
  // reference and live in this coroutine's frame, which stays suspended until upgrade() is done.
  co_return co_await upgrade(control, std::move(*tls), endpoint, authorization, ctx);
}

}  // namespace quillor::ws
