/*
 * Settles which web application address the program uses and tests whether a view is showing it.
 * The environment's override is weighed against the built-in URL once, the origin is derived from
 * the result, and each later check compares against that stored origin.
 */
#include "bridge/app_url.hpp"

#include <cstdlib>

#include "manifest/local_origin.hpp"
#include "runtime/panic.hpp"
#include "runtime/unicode.hpp"

#ifndef QUILLOR_BUILTIN_APP_URL
#error "QUILLOR_BUILTIN_APP_URL is a build setting"
#endif

namespace quillor::bridge {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_loopback_host(const std::string& host) {
  // The leading dot matters: "app.localhost" passes, "notlocalhost" does not.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" ||
         ends_with(host, ".localhost");
}

}  // namespace

std::string_view builtin_app_url() {
  return QUILLOR_BUILTIN_APP_URL;
}

ParsedUrl resolve_app_url(const std::optional<std::string>& override_value,
                          std::string_view builtin) {
  auto fallback = [&] {
    // The built-in URL is parsed only when it is needed, so a bad one panics only then.
    auto parsed = parse_absolute_url(builtin);
    if (!parsed) panic("the built-in web application URL does not parse");
    return *parsed;
  };
  if (!override_value || !is_valid_utf8(*override_value)) return fallback();
  const std::string trimmed = trim_white_space(*override_value);
  auto parsed = parse_absolute_url(trimmed);
  if (!parsed || parsed->host.empty()) return fallback();
  if (parsed->scheme == "https") return *parsed;
  if (parsed->scheme == "http" && is_loopback_host(parsed->host)) return *parsed;
  return fallback();
}

const ParsedUrl& app_url() {
  // The environment is read on first use; later changes to the variable have no effect.
  static const ParsedUrl url = [] {
    const char* raw = std::getenv(kAppUrlVariable);
    std::optional<std::string> value;
    if (raw) value = std::string(raw);
    return resolve_app_url(value, builtin_app_url());
  }();
  return url;
}

const std::string& app_origin() {
  static const std::string origin = url_origin(app_url().href);
  return origin;
}

bool is_from_app_origin(const host::WebView& view) {
  if (view.label() != manifest::kWebAppViewLabel) return false;
  auto url = view.url();
  if (!url) return false;
  const std::string origin = url_origin(*url);
  // Opaque origins serialise as "null", so two unrelated ones would compare equal without the
  // first test.
  return origin != "null" && origin == app_origin();
}

}  // namespace quillor::bridge
