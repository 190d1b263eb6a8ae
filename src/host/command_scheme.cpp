// The command scheme: page calls decided from what WebKit reports about the caller, their
// arguments read, and the call handed to the shell's own commands or to the application's handler.

#include <libsoup/soup.h>

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/main_thread.hpp"
#include "host/scheme_response.hpp"
#include "runtime/log.hpp"
#include "runtime/percent_decode.hpp"
#include "runtime/url.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host::ipc";
// Command arguments beyond this are refused rather than read.
constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;

// Gives the whole body, an empty string when the request has none, or nullopt when reading fails
// or the limit is passed. The limit is tested after each block, so at most one block beyond it is
// held in memory.
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::string();
  auto owned = adopt(stream);
  std::string body;
  char buffer[16384];
  for (;;) {
    gsize got = 0;
    GError* raw_error = nullptr;
    const gboolean ok =
        g_input_stream_read_all(owned.get(), buffer, sizeof buffer, &got, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!ok) return std::nullopt;
    body.append(buffer, got);
    if (body.size() > kMaxBodyBytes) return std::nullopt;
    // g_input_stream_read_all fills the buffer unless the stream ends, so a short block is the
    // last. A body of 32768 bytes takes two full blocks and a third of 0 bytes.
    if (got < sizeof buffer) break;
  }
  return body;
}

}  // namespace

// Runs on the main thread, as it looks up the view's record. Each path either finishes the request
// here or hands it to a Reply, whose sink finishes it later.
void AppImpl::handle_ipc_request(WebKitURISchemeRequest* request) {
  const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = raw_method ? raw_method : "";
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* raw_origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string origin = raw_origin ? raw_origin : "";
  // Built before any decision, so that refusals carry the same headers as successful answers.
  const auto cors = cors_headers(origin);

  // A preflight names no caller to judge and runs nothing, so it is answered before the view and
  // the authority are looked at.
  if (method == "OPTIONS") {
    finish(request, 204, "text/plain", cors, "");
    return;
  }

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  if (!path.empty() && path.front() == '/') path.erase(path.begin());
  const std::string command = percent_decode(path);

  auto reject_now = [&](int status, const std::string& text) {
    finish(request, status, "application/json", cors, json_string(text));
  };
  const std::string refused = fmt::format("Command {} not allowed by ACL", command);

  if (method != "POST") {
    reject_now(405, refused);
    return;
  }
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  ViewRecord* view = web_view ? find_view(web_view) : nullptr;
  if (!view || origin.empty() || view->committed_url.empty()) {
    reject_now(403, refused);
    return;
  }

  // The caller is what WebKit reports: the view, its committed page and the request's Origin.
  CallSource source;
  source.window_label = view->window_label;
  source.webview_label = view->label;
  // The prefix includes the "/" after the origin, so an origin that only starts with the same text
  // is not taken for the local one.
  const bool local_page =
      view->local && view->committed_url.rfind(std::string(kLocalOrigin) + "/", 0) == 0;
  if (local_page) {
    if (origin != kLocalOrigin) {
      reject_now(403, refused);
      return;
    }
    source.local_page = true;
    source.page_url = view->committed_url;
  } else {
    const std::string page_origin = url_origin(view->committed_url);
    // A local view that has left the local origin may call nothing. The "null" test keeps a page
    // without a usable origin from matching an Origin header of "null".
    if (view->local || page_origin == "null" || origin != page_origin) {
      reject_now(403, refused);
      return;
    }
    source.page_url = view->committed_url;
  }
  // A missing authority refuses every call that gets this far.
  if (!context.authority || !context.authority->allows(command, source)) {
    log::debug(kTarget, "{} refused for {}", command, source.webview_label);
    reject_now(403, refused);
    return;
  }

  // The body is read only once the call is permitted, so a refused caller cannot make the shell
  // buffer its data.
  auto body = read_body(request);
  if (!body) {
    reject_now(400, fmt::format("invalid arguments for command {}", command));
    return;
  }
  OrderedJson args = OrderedJson::object();
  if (!body->empty()) {
    auto parsed = parse_json_strict(*body);
    if (!parsed || !parsed->value.is_object()) {
      reject_now(400, fmt::format("invalid arguments for command {}: not a JSON object", command));
      return;
    }
    args = std::move(parsed->value);
  }

  auto held = retain(request);
  // A std::function must be copyable, so the request's reference moves into a shared_ptr. It keeps
  // the request alive until the answer is posted, however long the command takes.
  auto sink = [held = std::shared_ptr<WebKitURISchemeRequest>(held.release(), GObjectUnref{}),
               cors](bool ok, std::string json_body) {
    // A reply may be answered on any thread, but the request is finished on the main thread.
    post_to_main([held, cors, ok, json_body = std::move(json_body)]() mutable {
      finish(held.get(), ok ? 200 : 400, "application/json", cors, std::move(json_body));
    });
  };

  CommandCall call;
  call.command = command;
  call.args = std::move(args);
  call.webview = view_handle(view->label);
  call.app = handle();
  call.reply = Reply::make(std::move(sink));

  // Shell commands stay on the main thread, where the window and view records may be read. A false
  // return means that nobody took the call, so it is rejected here.
  if (command.rfind("plugin:", 0) == 0) {
    if (!handle_shell_command(call))
      call.reply.reject(fmt::format("Command {} not found", command));
    return;
  }
  // Command bodies may wait (a capture start waits for its thread): never on the GTK thread.
  auto self = shared_from_this();
  // The captured self keeps the shell alive until the handler has returned.
  asio::post(runtime->executor(), [self, call = std::move(call)]() mutable {
    run_guarded([&] {
      const bool handled = self->invoke_handler && self->invoke_handler(call);
      if (!handled) call.reply.reject(fmt::format("Command {} not found", call.command));
    });
  });
}

// Splits "plugin:group|name" and passes the call on. The caller has checked the "plugin:" prefix,
// which the fixed offset 7 relies on: in "plugin:event|listen" the bar is at 12, so the group is
// the 5 characters "event" and the name is "listen".
bool AppImpl::handle_shell_command(CommandCall& call) {
  const std::string_view key = call.command;
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view group = key.substr(7, bar - 7);
  const std::string_view name = key.substr(bar + 1);
  // The built-in groups are tested first, so a plugin named "event" or "window" gets no calls
  // through here.
  if (group == "event") return handle_event_command(call, name);
  if (group == "window") return handle_window_command(call, name);
  for (auto& plugin : plugins) {
    if (plugin->name() == group) return plugin->handle_command(call);
  }
  return false;
}

// Acts only on the window that holds the calling view; the page cannot name another. True means
// that the call has been answered, even with an error.
bool AppImpl::handle_window_command(CommandCall& call, std::string_view name) {
  auto label = call.webview.window_label();
  if (!label) {
    call.reply.reject(label.error().message());
    return true;
  }
  auto* rec = find_window(*label);
  if (!rec) {
    call.reply.reject(fmt::format("window {} not found", *label));
    return true;
  }
  const Window window = window_handle(*label);
  Result<void> done = Ok();
  if (name == "show")
    done = window.show();
  else if (name == "hide")
    done = window.hide();
  else if (name == "set_focus")
    done = window.set_focus();
  else if (name == "set_ignore_cursor_events") {
    // The value must be a JSON boolean; 1 or "true" is rejected.
    auto it = call.args.find("value");
    if (it == call.args.end() || !it->is_boolean()) {
      call.reply.reject("invalid args for command plugin:window|set_ignore_cursor_events");
      return true;
    }
    done = window.set_ignore_cursor_events(it->get<bool>());
  } else {
    // Leaves the reply unanswered, so that the caller can reject the command as not found.
    return false;
  }
  if (done)
    call.reply.resolve(OrderedJson());
  else
    call.reply.reject(done.error().message());
  return true;
}

}  // namespace quillor::host
