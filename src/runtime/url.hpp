#pragma once
// The one URL layer: absolute URL parsing on libcurl's URL parser, host names in their ASCII
// form (international names through UTS #46), origin serialisation and root-relative joins.
// Used by the window shell, the permission manifests and the bridge alike. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor {

struct ParsedUrl {
  std::string
      href;  // normalised: lower-case scheme and host, default port dropped, path "/" at least
  std::string scheme;  // lower case
  std::string host;    // lower case, ASCII (punycode) form, IPv6 in brackets; empty when none
  std::string port;    // only a port that differs from the scheme's default
  std::string path;
  std::string query;  // without "?"
};

// Parses an absolute URL (no base). None when it does not parse.
std::optional<ParsedUrl> parse_absolute_url(std::string_view text);

// The ASCII serialisation of the URL's origin: scheme "://" host [":" port]. URLs of schemes
// without a tuple origin (about:, data:, file:, custom schemes) and unparsable text give "null".
std::string url_origin(std::string_view url);

// Resolves a root-relative reference ("/path?query") against `base`: the reference's path and
// query replace the base's; scheme, host and port stay.
Result<std::string> resolve_path_reference(std::string_view base, std::string_view reference);

// The parts of an absolute URL that origin decisions need, in normalised form.
struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // lower case, ASCII (punycode) form; IPv6 in brackets
  std::optional<std::uint16_t> port;  // explicit, else the scheme's default (http, https, ws, wss)
  std::string path;                   // "/" when the URL has none; percent-escapes kept as written
  bool has_userinfo = false;

  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Parses an absolute URL of any scheme that has a host. Fails for relative references, opaque
// URLs ("about:blank", "data:...") and text that is not a URL.
Result<UrlParts> parse_url(std::string_view text);

}  // namespace quillor
