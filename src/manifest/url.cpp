/*
 * Decides whether a URL belongs to the local-page origin, comparing scheme and host exactly.
 */
#include "manifest/url.hpp"

#include "manifest/local_origin.hpp"

namespace quillor::manifest {

bool is_local_page_url(const UrlParts& url) {
  return url.scheme == kLocalPageScheme && url.host == kLocalPageHost && !url.port &&
         !url.has_userinfo;
}

}  // namespace quillor::manifest
