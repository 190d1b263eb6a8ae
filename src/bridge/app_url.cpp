#include "bridge/app_url.hpp"

#include <cstdlib>

#include "runtime/panic.hpp"
#include "runtime/unicode.hpp"

#ifndef QUILLOR_BUILTIN_APP_URL
#error "QUILLOR_BUILTIN_APP_URL is a build setting"
#endif

namespace quillor::bridge {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || ends_with(host, ".localhost");
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c >> 5) == 0x6) { len = 2; cp = c & 0x1F; }
    else if ((c >> 4) == 0xE) { len = 3; cp = c & 0x0F; }
    else if ((c >> 3) == 0x1E) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string_view builtin_app_url() { return QUILLOR_BUILTIN_APP_URL; }

host::ParsedUrl resolve_app_url(const std::optional<std::string>& override_value,
                                std::string_view builtin) {
  auto fallback = [&] {
    auto parsed = host::parse_absolute_url(builtin);
    if (!parsed) panic("the built-in web application URL does not parse");
    return *parsed;
  };
  if (!override_value || !valid_utf8(*override_value)) return fallback();
  const std::string trimmed = trim_white_space(*override_value);
  auto parsed = host::parse_absolute_url(trimmed);
  if (!parsed || parsed->host.empty()) return fallback();
  if (parsed->scheme == "https") return *parsed;
  if (parsed->scheme == "http" && is_loopback_host(parsed->host)) return *parsed;
  return fallback();
}

const host::ParsedUrl& app_url() {
  static const host::ParsedUrl url = [] {
    const char* raw = std::getenv(kAppUrlVariable);
    std::optional<std::string> value;
    if (raw) value = std::string(raw);
    return resolve_app_url(value, builtin_app_url());
  }();
  return url;
}

const std::string& app_origin() {
  static const std::string origin = host::url_origin(app_url().href);
  return origin;
}

bool is_from_app_origin(const host::WebView& view) {
  if (view.label() != "quillor") return false;
  auto url = view.url();
  if (!url) return false;
  const std::string origin = host::url_origin(*url);
  return origin != "null" && origin == app_origin();
}

}  // namespace quillor::bridge
