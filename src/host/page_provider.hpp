#pragma once
// Answers requests for local pages (the local-page scheme). Thread-safe.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillor::host {

// The local-page origin, as pages and the permission checks know it.
inline constexpr std::string_view kLocalScheme = "quillor-local";
inline constexpr std::string_view kLocalOrigin = "quillor-local://localhost";
// The command scheme that page scripts post their calls to.
inline constexpr std::string_view kIpcScheme = "quillor-ipc";

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class PageProvider {
 public:
  virtual ~PageProvider() = default;
  // `uri` is the full request address ("quillor-local://localhost/assets/x.js?v=1").
  virtual PageResponse answer(std::string_view uri) const = 0;
};

}  // namespace quillor::host
