/*
 * Prepares the pieces of a gateway connection: parse_gateway_url splits a ws or wss URL into host,
 * port, host header and request target, and bearer_header_value builds the authorization value.
 */
#include <curl/curl.h>

#include <memory>

#include "stream/transport.hpp"

namespace quillor {
namespace {

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

// An absent part gives nullopt; the text is copied because libcurl's own string is freed on
// return.
std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(h, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(owned.get());
}

}  // namespace

Result<GatewayEndpoint> parse_gateway_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  if (!h) return Err("out of memory");
  const std::string text(url);
  // c_str() would end at the NUL and hide the rest of the URL from the parser.
  if (text.find('\0') != std::string::npos) return Err("URL holds a NUL byte");
  // The flag admits schemes libcurl itself lacks; the scheme is checked below.
  const auto rc = curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(curl_url_strerror(rc));

  GatewayEndpoint ep;
  const auto scheme = part(h.get(), CURLUPART_SCHEME).value_or("");
  if (scheme == "wss") {
    ep.secure = true;
  } else if (scheme != "ws") {
    return Err("URL scheme is not ws or wss");
  }
  auto host = part(h.get(), CURLUPART_HOST);
  if (!host || host->empty()) return Err("URL has no host");
  // An IPv6 host keeps its brackets in the header and loses them in ep.host; an explicit port
  // joins the header, a default one does not.
  ep.host_header = *host;
  ep.host = *host;
  if (ep.host.size() >= 2 && ep.host.front() == '[' && ep.host.back() == ']')
    ep.host = ep.host.substr(1, ep.host.size() - 2);
  if (auto port = part(h.get(), CURLUPART_PORT)) {
    ep.port = *port;
    ep.host_header += ":" + *port;
  } else {
    ep.port = ep.secure ? "443" : "80";
  }
  ep.target = part(h.get(), CURLUPART_PATH).value_or("/");
  if (ep.target.empty()) ep.target = "/";
  if (auto query = part(h.get(), CURLUPART_QUERY)) ep.target += "?" + *query;
  return ep;
}

Result<std::string> bearer_header_value(std::string_view token) {
  std::string value = "Bearer ";
  value += token;
  // Refuses control characters other than tab, above all the line breaks that would end the header
  // early.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return Err("invalid auth token for header");
  }
  return value;
}

}  // namespace quillor
