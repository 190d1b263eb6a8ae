/*
 * Turns URL text into normalised parts, origins and joined URLs, with libcurl parsing the URL and
 * ICU converting international host names. parse_absolute_url() and parse_url() both start from
 * parse_handle(), then read single parts through get_part() and pass the host through
 * host_to_ascii() and ascii_lower(). The first also rebuilds the whole URL and accepts one without
 * a host; the second insists on a host and yields a numeric port. url_origin() builds on the
 * first, while resolve_path_reference() works on a handle of its own.
 */
#include "runtime/url.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <charconv>
#include <memory>

namespace quillor {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies the part into a std::string, because curl allocates the text and it must go back through
// curl_free(). A part that is absent and one that curl cannot deliver both give nullopt.
std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// Touches A to Z only, so the result does not depend on the locale and bytes of multi-byte
// characters stay intact.
std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Internationalised host names in their ASCII form (UTS #46, non-transitional).
std::optional<std::string> host_to_ascii(const std::string& host) {
  bool ascii = true;
  for (unsigned char c : host) ascii = ascii && c < 0x80;
  // ASCII hosts skip the conversion, which also lets a bracketed IPv6 address through unchanged.
  if (ascii) return host;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI, &status);
  if (U_FAILURE(status)) return std::nullopt;
  char out[512];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                           out, sizeof out, &info, &status);
  uidna_close(idna);
  // ICU reports problems in the name itself through info.errors while status still shows success,
  // so both are checked. A result that does not fit the buffer is refused rather than cut.
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof out))
    return std::nullopt;
  return std::string(out, static_cast<std::size_t>(n));
}

bool has_tuple_origin(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

// A parsed handle of an absolute URL: custom schemes (the local-page scheme) parse too, and no
// scheme is ever guessed. curl wants a terminated string and would read past an embedded NUL.
Result<CurlUrl> parse_handle(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Err("not a URL");
  CurlUrl u(curl_url());
  if (!u) return Err("out of memory");
  const std::string owned(text);
  const auto rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Err(std::string("not a URL: ") + curl_url_strerror(rc));
  return u;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto handle = parse_handle(text);
  if (!handle) return std::nullopt;
  CURLU* u = handle->get();

  ParsedUrl out;
  out.scheme = ascii_lower(get_part(u, CURLUPART_SCHEME).value_or(""));
  if (out.scheme.empty()) return std::nullopt;
  if (auto host = get_part(u, CURLUPART_HOST)) {
    auto ascii = host_to_ascii(*host);
    if (!ascii) return std::nullopt;
    out.host = ascii_lower(*ascii);
    if (curl_url_set(u, CURLUPART_HOST, out.host.c_str(), 0) != CURLUE_OK) return std::nullopt;
  }
  // With this flag curl reports no port when it equals the scheme's default, which leaves the
  // field empty.
  out.port = get_part(u, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  out.path = get_part(u, CURLUPART_PATH).value_or("/");
  out.query = get_part(u, CURLUPART_QUERY).value_or("");
  auto href = get_part(u, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!href) return std::nullopt;
  out.href = std::move(*href);
  return out;
}

std::string url_origin(std::string_view url) {
  auto parsed = parse_absolute_url(url);
  // A missing host gives "null" even for a listed scheme.
  if (!parsed || !has_tuple_origin(parsed->scheme) || parsed->host.empty()) return "null";
  std::string origin = parsed->scheme + "://" + parsed->host;
  if (!parsed->port.empty()) origin += ":" + parsed->port;
  return origin;
}

Result<std::string> resolve_path_reference(std::string_view base, std::string_view reference) {
  const std::string base_text(base);
  CurlUrl u(curl_url());
  if (!u) return Err("out of memory");
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, base_text.c_str(), flags); rc != CURLUE_OK)
    return Err(curl_url_strerror(rc));
  // Setting a relative URL on a parsed handle resolves it against the handle.
  const std::string ref(reference);
  // Must follow the base on the same handle, since the reference has nothing to resolve against
  // otherwise.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), flags); rc != CURLUE_OK)
    return Err(curl_url_strerror(rc));
  auto href = get_part(u.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!href) return Err("the joined URL cannot be written");
  return *href;
}

Result<UrlParts> parse_url(std::string_view text) {
  auto handle = parse_handle(text);
  if (!handle) return Err(std::move(handle).error());
  CURLU* u = handle->get();

  UrlParts out;
  auto scheme = get_part(u, CURLUPART_SCHEME);
  auto host = get_part(u, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return Err("URL has no host");
  auto ascii = host_to_ascii(*host);
  if (!ascii) return Err("URL has a bad host name");
  out.scheme = ascii_lower(std::move(*scheme));
  out.host = ascii_lower(std::move(*ascii));

  if (auto port = get_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    unsigned value = 0;
    const auto* end = port->data() + port->size();
    const auto [ptr, ec] = std::from_chars(port->data(), end, value);
    // Parsing into an unsigned lets 70000 be seen and refused, where a 16-bit cast would wrap it
    // to 4464. The whole text must be digits.
    if (ec != std::errc() || ptr != end || value > 65535) return Err("URL has a bad port");
    out.port = static_cast<std::uint16_t>(value);
  }
  if (auto path = get_part(u, CURLUPART_PATH); path && !path->empty()) {
    out.path = std::move(*path);
  } else {
    out.path.assign(1, '/');
  }
  // Credentials are only noted, not refused; the caller decides what they mean.
  out.has_userinfo =
      get_part(u, CURLUPART_USER).has_value() || get_part(u, CURLUPART_PASSWORD).has_value();
  return out;
}

}  // namespace quillor
