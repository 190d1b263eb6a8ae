#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::manifest {

// The parts of an absolute URL that origin decisions need, in normalised form.
struct UrlParts {
  std::string scheme;                 // lower case
  std::string host;                   // lower case (ASCII); IPv6 in brackets
  std::optional<std::uint16_t> port;  // explicit, else the scheme's default (http, https, ws, wss)
  std::string path;                   // "/" when the URL has none; percent-escapes kept as written
  bool has_userinfo = false;

  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Parses an absolute URL of any scheme that has a host. Fails for relative references, opaque
// URLs ("about:blank", "data:...") and text that is not a URL. Thread-safe.
Result<UrlParts> parse_url(std::string_view text);

// True when the URL is a page of the local-page origin (scheme and host only, no port or user).
bool is_local_page_url(const UrlParts& url);

}  // namespace quillor::manifest
