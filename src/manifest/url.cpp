#include "manifest/url.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "manifest/local_origin.hpp"

namespace quillor::manifest {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  CurlText out;
  if (curl_url_get(h, part, &out.text, flags) != CURLUE_OK || out.text == nullptr)
    return std::nullopt;
  return std::string(out.text);
}

void lower_ascii(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

}  // namespace

Result<UrlParts> parse_url(std::string_view text) {
  // curl wants a terminated string and would read past an embedded NUL.
  if (text.find('\0') != std::string_view::npos) return Err("not a URL");
  UrlHandle h(curl_url());
  if (!h) return Err("out of memory");
  const std::string owned(text);
  // Custom schemes (our local-page scheme) must parse too; never guess a scheme.
  const auto rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(std::string("not a URL: ") + curl_url_strerror(rc));

  UrlParts out;
  auto scheme = get_part(h.get(), CURLUPART_SCHEME);
  auto host = get_part(h.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return Err("URL has no host");
  out.scheme = std::move(*scheme);
  out.host = std::move(*host);
  lower_ascii(out.scheme);
  lower_ascii(out.host);

  if (auto port = get_part(h.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned value = 0;
    const auto* end = port->data() + port->size();
    const auto [ptr, ec] = std::from_chars(port->data(), end, value);
    if (ec != std::errc() || ptr != end || value > 65535) return Err("URL has a bad port");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (auto path = get_part(h.get(), CURLUPART_PATH); path && !path->empty()) {
    out.path = std::move(*path);
  } else {
    out.path.assign(1, '/');
  }
  out.has_userinfo = get_part(h.get(), CURLUPART_USER).has_value() ||
                     get_part(h.get(), CURLUPART_PASSWORD).has_value();
  return out;
}

bool is_local_page_url(const UrlParts& url) {
  return url.scheme == kLocalPageScheme && url.host == kLocalPageHost && !url.port &&
         !url.has_userinfo;
}

}  // namespace quillor::manifest
