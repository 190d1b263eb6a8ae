// The local-page scheme: embedded pages served to local views only.

#include <fmt/format.h>
#include "host/app_impl.hpp"
#include "host/scheme_response.hpp"

namespace quillor::host {

void AppImpl::handle_local_request(WebKitURISchemeRequest* request, SchemeResponder& responder) {
  // Takes the same decisions as the overload without a responder, but hands each outcome to the
  // responder instead of finishing the request itself. Every path answers exactly once.
  const std::vector<std::pair<std::string, std::string>> cors{
      {"Access-Control-Allow-Origin", std::string(kLocalOrigin)}};
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  ViewRecord* view = web_view ? find_view(web_view) : nullptr;
  // Local pages exist for local views only.
  if (!view || !view->local) {
    responder.answer(403, "text/plain", cors, "forbidden");
    return;
  }
  const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
  const std::string uri = raw_uri ? raw_uri : "";
  // The view is checked before the provider, so a remote view gets 403 whether or not pages are
  // set.
  if (!context.pages) {
    responder.answer(500, "text/plain", cors, "asset not found: " + uri);
    return;
  }
  PageResponse page = context.pages->answer(uri);
  auto headers = page.headers;
  bool has_cors = false;
  for (auto& [k, v] : headers)
    has_cors = has_cors || g_ascii_strcasecmp(k.c_str(), "Access-Control-Allow-Origin") == 0;
  // The provider's headers are kept as they are, and the default goes in only if no spelling of
  // the name was found.
  if (!has_cors) headers.insert(headers.begin(), cors.front());
  // A page without a content type is served as HTML.
  responder.answer(page.status, page.content_type.empty() ? "text/html" : page.content_type,
                   headers, std::move(page.body));
}

}  // namespace quillor::host
