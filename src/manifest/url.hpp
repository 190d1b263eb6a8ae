#pragma once
// URL parts for origin decisions come from the one URL layer (runtime/url.hpp).

#include "runtime/url.hpp"

namespace quillor::manifest {

// True when the URL is a page of the local-page origin (scheme and host only, no port or user).
bool is_local_page_url(const UrlParts& url);

}  // namespace quillor::manifest
