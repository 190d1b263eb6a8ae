/*
 * Answers WebKit requests for custom schemes from memory. A handler runs with a responder whose
 * flag lets one answer through; the answer becomes a stream with a status, type and headers, which
 * finishes the request. A handler may instead take the request and have it finished later, after
 * which the responder stays silent.
 */
#include "host/scheme_response.hpp"
#include <fmt/format.h>

#include <libsoup/soup.h>

#include "host/gobject_ptr.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "runtime/unicode.hpp"

namespace quillor::host {

std::string json_string(const std::string& text) {
  return dump_json(Json(text));
}

void SchemeResponder::answer(int status, const std::string& content_type, const HeaderList& headers,
                             std::string body) {
  if (done_) return;
  done_ = true;
  finish(request_, status, content_type, headers, std::move(body));
}

WebKitURISchemeRequest* SchemeResponder::take() {
  done_ = true;
  // The extra reference keeps the request alive after the handler returns; whoever takes it must
  // release it.
  g_object_ref(request_);
  return request_;
}

void serve_scheme_request(WebKitURISchemeRequest* request,
                          const std::function<void(SchemeResponder&)>& handler) {
  SchemeResponder responder(request);
  try {
    handler(responder);
  } catch (...) {
    const auto info = panic_info_from(std::current_exception());
    // The details go to the log only, with control characters escaped; the caller gets a fixed
    // text.
    log::error("quillor::host", "a scheme request failed: {}",
               escape_control(info.payload.value_or("unknown error")));
    // Does nothing if the handler had already answered or taken the request before it threw.
    responder.answer(500, "application/json", {}, json_string("the request failed"));
  }
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const HeaderList& headers, std::string body) {
  // g_bytes_new copies the body and the stream holds its own reference, so both may outlive this
  // call's locals.
  auto* bytes = g_bytes_new(body.data(), body.size());
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

HeaderList cors_headers(const std::string& origin) {
  return {{"Access-Control-Allow-Origin", origin.empty() ? std::string("null") : origin},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Cache-Control", "no-store"}};
}

}  // namespace quillor::host
