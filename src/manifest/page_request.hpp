#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manifest/asset_table.hpp"

namespace quillor::manifest {

inline constexpr std::string_view kPageLogTarget = "quillor_dictate_desktop::manifest::pages";

using HttpHeader = std::pair<std::string, std::string>;

// The answer to one request of a local window for a page file.
struct PageResponse {
  int status = 200;                 // 200, or 500 when not even the entry page can be produced
  std::string content_type;         // also the last element of `headers`
  std::vector<HttpHeader> headers;  // configured headers, Access-Control-Allow-Origin, Content-Type
  std::vector<std::uint8_t> body;
  std::string request_path;                // the decoded path the look-ups started from
  std::vector<std::string> fallback_keys;  // keys tried after the first one
};

// Answers a request address ("quillor-local://localhost/assets/x.js?v=1"): cuts query and
// fragment, takes the path after the local-page origin (none for other addresses), drops one
// trailing "/", percent-decodes (invalid UTF-8 becomes U+FFFD), then tries the path, path +
// ".html", path + "/index.html" and "index.html", logging each further try at debug level and,
// when not even the entry page can be produced, the error. Safe on any thread.
// `configured_headers` are the security settings' extra response headers (none in our
// configuration); they come first.
PageResponse answer_page_request(const EmbeddedAssetTable& pages, std::string_view address,
                                 std::span<const HttpHeader> configured_headers = {});

// Content type from the bytes' file signature (an HTML document wins over the extension), else
// from the request path's last extension; unknown or missing extensions give "text/html".
std::string page_content_type(std::span<const std::uint8_t> body, std::string_view request_path);

}  // namespace quillor::manifest
