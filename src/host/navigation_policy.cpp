/*
 * Turns page paths into local addresses and decides by prefix whether a view may load an address,
 * keeping no state.
 */
#include "host/navigation_policy.hpp"

#include "host/page_provider.hpp"

namespace quillor::host {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string local_url(std::string_view path) {
  // Slashes go first, so "/index.html" and "index.html" both give the root.
  std::string p(path);
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  if (p == "index.html" || p.empty()) return std::string(kLocalOrigin) + "/";
  return std::string(kLocalOrigin) + "/" + p;
}

bool is_absolute_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // Each character before the first colon must fit a URL scheme. "assets/x:1" has a slash there,
  // so it counts as a path.
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

bool navigation_allowed(bool local_view, std::string_view uri) {
  const bool local_target =
      starts_with(uri, std::string(kLocalOrigin) + "/") || uri == std::string_view(kLocalOrigin);
  const bool shell_scheme = starts_with(uri, std::string(kLocalScheme) + ":") ||
                            starts_with(uri, std::string(kIpcScheme) + ":");
  // A local view needs a local target or about:blank; other views may load whatever is outside the
  // two shell schemes.
  if (local_view) return local_target || uri == "about:blank";
  return !shell_scheme;
}

}  // namespace quillor::host
