#include "host/command_request.hpp"

#include <fmt/format.h>

#include "host/page_provider.hpp"
#include "runtime/percent_decode.hpp"
#include "runtime/unicode.hpp"
#include "runtime/url.hpp"

namespace quillor::host {
namespace {

SchemeAnswer refused(int status, std::string_view text) {
  return SchemeAnswer{status, refusal_body(text)};
}

std::string not_allowed(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", shown_command(command));
}

}  // namespace

std::string command_from_path(std::string_view path) {
  // The slash goes before decoding, and only one: "/plugin%3Aevent%7Clisten" gives
  // "plugin:event|listen", while an escaped leading slash stays part of the name.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return percent_decode(path);
}

std::string shown_command(std::string_view command) {
  return replace_invalid_utf8(command);
}

std::string refusal_body(std::string_view text) {
  return dump_json(Json(replace_invalid_utf8(text)));
}

std::variant<SchemeAnswer, PermittedCall> decide_command_request(
    const CommandRequest& request, const CommandAuthority* authority) {
  if (request.method == "OPTIONS") return SchemeAnswer{204, ""};
  const std::string command = command_from_path(request.path);
  if (request.method != "POST") return refused(405, not_allowed(command));
  // No command has a name that is not UTF-8; such a name is refused before any lookup.
  if (!is_valid_utf8(command)) return refused(403, not_allowed(command));
  if (!request.view || request.origin.empty() || request.view->committed_url.empty())
    return refused(403, not_allowed(command));

  // The caller is what WebKit reports: the view, its committed page and the request's Origin.
  const RequestView& view = *request.view;
  PermittedCall call;
  call.command = command;
  call.source.window_label = view.window_label;
  call.source.webview_label = view.label;
  call.source.page_url = view.committed_url;
  // The added "/" makes the whole origin match, so a longer origin that merely begins with the
  // same text does not count as local.
  const bool local_page =
      view.local && view.committed_url.rfind(std::string(kLocalOrigin) + "/", 0) == 0;
  if (local_page) {
    if (request.origin != kLocalOrigin) return refused(403, not_allowed(command));
    call.source.local_page = true;
  } else {
    const std::string page_origin = url_origin(view.committed_url);
    // A local view that shows any other page is refused outright. "null" is refused too, since it
    // would otherwise equal a request whose Origin header is "null".
    if (view.local || page_origin == "null" || request.origin != page_origin)
      return refused(403, not_allowed(command));
  }
  // Without an authority nothing is permitted.
  if (!authority || !authority->allows(command, call.source))
    return refused(403, not_allowed(command));
  return call;
}

Result<OrderedJson> decode_command_body(std::string_view command, std::string_view body,
                                        RepeatedKeys* repeated_keys) {
  const std::string shown = shown_command(command);
  if (body.size() > kMaxCommandBodyBytes) {
    return Err(
        fmt::format("invalid arguments for command {}: the body is too large (more than {} "
                    "bytes)",
                    shown, kMaxCommandBodyBytes));
  }
  if (body.empty()) return OrderedJson::object();
  auto parsed = parse_json_strict(body);
  if (!parsed) {
    return Err(
        fmt::format("invalid arguments for command {}: {}", shown, parsed.error().message()));
  }
  if (!parsed->value.is_object())
    return Err(fmt::format("invalid arguments for command {}: not a JSON object", shown));
  if (repeated_keys) *repeated_keys = std::move(parsed->duplicate_keys);
  return std::move(parsed->value);
}

}  // namespace quillor::host
