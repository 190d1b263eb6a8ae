#pragma once
// Absolute URL parsing and origin serialisation (libcurl's URL parser, hosts in their ASCII form).

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::host {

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

}  // namespace quillor::host
