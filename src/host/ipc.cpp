// Page command calls (the command scheme), local page serving (the local-page scheme) and the
// event bus.

#include <libsoup/soup.h>

#include <cstring>

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/main_thread.hpp"
#include "host/page_interface.hpp"
#include "host/url.hpp"
#include "runtime/log.hpp"
#include "runtime/percent_decode.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host::ipc";
// Command arguments beyond this are refused rather than read.
constexpr std::size_t kMaxBodyBytes = 16u * 1024u * 1024u;

// The local prelude runs JSON.parse on reply bodies, so error text is sent as a quoted, escaped
// JSON string: the text no "x" goes out as "no \"x\"".
std::string json_string(const std::string& text) { return Json(text).dump(); }

// Finishes a scheme request on the main thread.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  // g_bytes_new copies the body and the stream takes its own reference to the bytes. Our reference
  // can therefore go at once, and the data outlives this function for as long as WebKit keeps
  // reading.
  auto* bytes = g_bytes_new(body.data(), body.size());
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

std::vector<std::pair<std::string, std::string>> cors_headers(const std::string& origin) {
  // A missing Origin is answered as "null". A POST with a JSON content type makes the browser ask
  // first, so both the method and the header have to be granted here. no-store keeps a command's
  // answer from being reused for a later call.
  return {{"Access-Control-Allow-Origin", origin.empty() ? std::string("null") : origin},
          {"Access-Control-Allow-Methods", "POST"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Cache-Control", "no-store"}};
}

// Returns an empty string when the request has no body, and nothing when reading fails or the
// limit is passed, so the caller can tell "no arguments" from "unusable arguments".
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  if (!stream) return std::string();
  auto owned = adopt(stream);
  std::string body;
  char buffer[16384];
  for (;;) {
    gsize got = 0;
    GError* raw_error = nullptr;
    const gboolean ok = g_input_stream_read_all(owned.get(), buffer, sizeof buffer, &got, nullptr, &raw_error);
    GErrorPtr error(raw_error);
    if (!ok) return std::nullopt;
    body.append(buffer, got);
    // Checked after each chunk, so at most one buffer is held beyond the limit. A body of exactly
    // 16777216 bytes fills 1024 buffers and passes, and the next read gets 0 bytes and ends the
    // loop; one more byte is refused.
    if (body.size() > kMaxBodyBytes) return std::nullopt;
    // g_input_stream_read_all returns fewer bytes than asked without an error only at the end of
    // the stream, so a short read is the last one.
    if (got < sizeof buffer) break;
  }
  return body;
}

}  // namespace

// ----- replies -------------------------------------------------------------------------------

struct Reply::State {
  Sink sink;
  // Set by whoever answers first. It is atomic because a reply can be used on an executor thread
  // as well as on the main thread.
  std::atomic<bool> done{false};
  std::string command;
  ~State() {
    // Runs when the last copy of the Reply is gone. If no one answered, the sink gets a failure,
    // so the page's promise settles instead of waiting forever.
    if (!done.exchange(true) && sink)
      sink(false, json_string(fmt::format("command {} was not answered", command)));
  }
};

Reply Reply::make(Sink sink) {
  Reply r;
  // Copies of a Reply share this one State, so an answer through one copy counts for all of them.
  r.state_ = std::make_shared<State>();
  r.state_->sink = std::move(sink);
  return r;
}

void Reply::resolve(const OrderedJson& value) const {
  // exchange returns the old value, so of several competing answers only the first reaches the
  // sink and later ones are dropped silently. A Reply without state ignores the call.
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, value.dump());
}
void Reply::resolve(const Json& value) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, value.dump());
}
void Reply::resolve_json_text(std::string json_text) const {
  // The text goes to the sink unparsed, so the caller must pass valid JSON.
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, std::move(json_text));
}
void Reply::reject(const std::string& error_text) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(false, json_string(error_text));
}
// A Reply without state reports false, the same as one still waiting for its answer.
bool Reply::answered() const { return state_ && state_->done.load(); }

// ----- the command scheme --------------------------------------------------------------------

void AppImpl::handle_ipc_request(WebKitURISchemeRequest* request) {
  // The checks run from cheap to costly: method, view and origin, grant, and only then the body. A
  // request that passes becomes a CommandCall whose reply finishes the request later; one that
  // fails is finished right here.
  const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = raw_method ? raw_method : "";
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* raw_origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string origin = raw_origin ? raw_origin : "";
  const auto cors = cors_headers(origin);

  // A preflight carries no command to run, so it is answered before any check. The POST that
  // follows goes through all of them.
  if (method == "OPTIONS") {
    finish(request, 204, "text/plain", cors, "");
    return;
  }

  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  if (!path.empty() && path.front() == '/') path.erase(path.begin());
  // Undoes the page's encodeURIComponent: "/plugin%3Aevent%7Clisten" loses its slash and becomes
  // "plugin:event|listen".
  const std::string command = percent_decode(path);

  auto reject_now = [&](int status, const std::string& text) {
    finish(request, status, "application/json", cors, json_string(text));
  };
  // The method, origin and grant refusals share this text, so only the status differs between
  // them.
  const std::string refused = fmt::format("Command {} not allowed by ACL", command);

  if (method != "POST") {
    reject_now(405, refused);
    return;
  }
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  ViewRecord* view = web_view ? find_view(web_view) : nullptr;
  // Without a known view, an Origin and a committed page there is nothing to base a grant on, so
  // the call ends here.
  if (!view || origin.empty() || view->committed_url.empty()) {
    reject_now(403, refused);
    return;
  }

  // The caller is what WebKit reports: the view, its committed page and the request's Origin.
  CallSource source;
  source.window_label = view->window_label;
  source.webview_label = view->label;
  // The slash after the origin matters: without it, an address whose host merely begins with the
  // same letters would also match the prefix.
  const bool local_page = view->local &&
                          view->committed_url.rfind(std::string(kLocalOrigin) + "/", 0) == 0;
  if (local_page) {
    if (origin != kLocalOrigin) {
      reject_now(403, refused);
      return;
    }
    source.local_page = true;
    source.page_url = view->committed_url;
  } else {
    const std::string page_origin = url_origin(view->committed_url);
    // This branch also catches a local view whose committed page is not a local one, such as
    // about:blank, and refuses it. An opaque page origin is refused even if the request's Origin
    // is "null" too, because two opaque origins with equal text need not be the same page.
    if (view->local || page_origin == "null" || origin != page_origin) {
      reject_now(403, refused);
      return;
    }
    source.page_url = view->committed_url;
  }
  // No authority means no grants, so every command is refused.
  if (!context.authority || !context.authority->allows(command, source)) {
    log::debug(kTarget, "{} refused for {}", command, source.webview_label);
    reject_now(403, refused);
    return;
  }

  // Read only after the grant, so a refused caller cannot make the shell buffer up to 16 MiB.
  auto body = read_body(request);
  if (!body) {
    reject_now(400, fmt::format("invalid arguments for command {}", command));
    return;
  }
  // An empty body counts as {}, so handlers can look up arguments without testing the type first.
  // Arrays, strings and a bare null are rejected below.
  OrderedJson args = OrderedJson::object();
  if (!body->empty()) {
    auto parsed = parse_json_strict(*body);
    if (!parsed || !parsed->value.is_object()) {
      reject_now(400, fmt::format("invalid arguments for command {}: not a JSON object", command));
      return;
    }
    args = std::move(parsed->value);
  }

  // The answer may come long after this function returns, so the request needs a reference of our
  // own. It moves into a shared_ptr because the job handed to post_to_main is a std::function,
  // which needs copyable captures, and a unique_ptr is not copyable.
  auto held = retain(request);
  auto sink = [held = std::shared_ptr<WebKitURISchemeRequest>(held.release(), GObjectUnref{}), cors](
                  bool ok, std::string json_body) {
    // A reply may be given on any thread, while WebKit must be called on the main one. Posting
    // also means that the request is never finished inside the handler that answers it.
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

  // Shell commands run directly on the thread that received the request, since they reach views
  // and windows. Other commands go to the executor.
  if (command.rfind("plugin:", 0) == 0) {
    if (!handle_shell_command(call)) call.reply.reject(fmt::format("Command {} not found", command));
    return;
  }
  // Command bodies may wait (a capture start waits for its thread): never on the GTK thread.
  auto self = shared_from_this();
  // self keeps the AppImpl alive until the job has run. If the handler throws without answering,
  // the call is destroyed with the job, and its last Reply copy reports the failure.
  asio::post(runtime->executor(), [self, call = std::move(call)]() mutable {
    run_guarded([&] {
      const bool handled = self->invoke_handler && self->invoke_handler(call);
      if (!handled) call.reply.reject(fmt::format("Command {} not found", call.command));
    });
  });
}

bool AppImpl::handle_shell_command(CommandCall& call) {
  // The caller has checked the "plugin:" prefix, which is 7 characters long, so the bar cannot lie
  // before position 7. In "plugin:event|listen" the bar is at 12, which gives the group "event" (5
  // characters) and the name "listen". Both are views into call.command, so that string must stay
  // unchanged while they are used.
  const std::string_view key = call.command;
  const auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  const std::string_view group = key.substr(7, bar - 7);
  const std::string_view name = key.substr(bar + 1);
  if (group == "event") return handle_event_command(call, name);
  if (group == "window") return handle_window_command(call, name);
  for (auto& plugin : plugins) {
    if (plugin->name() == group) return plugin->handle_command(call);
  }
  return false;
}

// Returns true once the call has been answered, even with a rejection. False means the name is
// unknown, and the caller then rejects it as not found.
bool AppImpl::handle_event_command(CommandCall& call, std::string_view name) {
  const auto& args = call.args;
  auto event_name = [&]() -> std::optional<std::string> {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (name == "listen") {
    auto event = event_name();
    auto it = args.find("handler");
    auto callback = it == args.end() ? std::nullopt : json_integer<std::int64_t>(*it);
    if (!event || !callback) {
      call.reply.reject("invalid args for command plugin:event|listen");
      return true;
    }
    PageListener listener;
    // The label comes from the call's view and not from the arguments, so a page can register
    // listeners only for itself.
    listener.webview_label = call.webview.label();
    listener.event = *event;
    listener.callback = *callback;
    listener.id = next_id++;
    {
      std::lock_guard lock(mutex);
      page_listeners.push_back(listener);
    }
    call.reply.resolve(OrderedJson(listener.id));
    return true;
  }
  if (name == "unlisten") {
    auto it = args.find("eventId");
    auto id = it == args.end() ? std::nullopt : json_integer<std::uint64_t>(*it);
    if (!id) {
      call.reply.reject("invalid args for command plugin:event|unlisten");
      return true;
    }
    {
      std::lock_guard lock(mutex);
      // The label must match as well as the id, so one view cannot remove another's listener. An
      // id that matches nothing still resolves.
      std::erase_if(page_listeners, [&](const PageListener& l) {
        return l.id == *id && l.webview_label == call.webview.label();
      });
    }
    call.reply.resolve(OrderedJson());
    return true;
  }
  if (name == "emit" || name == "emit_to") {
    auto event = event_name();
    if (!event) {
      call.reply.reject(fmt::format("invalid args for command plugin:event|{}", name));
      return true;
    }
    auto payload_it = args.find("payload");
    // A missing payload becomes the JSON text null, because the text is later placed inside a
    // larger JSON message.
    const std::string payload = payload_it == args.end() ? "null" : payload_it->dump();
    std::optional<std::string> only;
    if (name == "emit_to") {
      auto target = args.find("target");
      // The target may be a plain label such as "overlay" or an object such as
      // {"label":"overlay"}.
      if (target != args.end() && target->is_string()) only = target->get<std::string>();
      else if (target != args.end() && target->is_object() && target->contains("label") &&
               (*target)["label"].is_string())
        only = (*target)["label"].get<std::string>();
    }
    emit_impl(only, *event, payload);
    call.reply.resolve(OrderedJson());
    return true;
  }
  return false;
}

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
  // Each branch stores its outcome here, so success and failure are answered in one place below.
  Result<void> done = Ok();
  if (name == "show") done = window.show();
  else if (name == "hide") done = window.hide();
  else if (name == "set_focus") done = window.set_focus();
  else if (name == "set_ignore_cursor_events") {
    auto it = call.args.find("value");
    if (it == call.args.end() || !it->is_boolean()) {
      call.reply.reject("invalid args for command plugin:window|set_ignore_cursor_events");
      return true;
    }
    done = window.set_ignore_cursor_events(it->get<bool>());
  } else {
    return false;
  }
  if (done) call.reply.resolve(OrderedJson());
  else call.reply.reject(done.error().message());
  return true;
}

// ----- local pages ---------------------------------------------------------------------------

void AppImpl::handle_local_request(WebKitURISchemeRequest* request) {
  const std::vector<std::pair<std::string, std::string>> cors{
      {"Access-Control-Allow-Origin", std::string(kLocalOrigin)}};
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  ViewRecord* view = web_view ? find_view(web_view) : nullptr;
  // Local pages exist for local views only.
  if (!view || !view->local) {
    finish(request, 403, "text/plain", cors, "forbidden");
    return;
  }
  const char* raw_uri = webkit_uri_scheme_request_get_uri(request);
  const std::string uri = raw_uri ? raw_uri : "";
  if (!context.pages) {
    finish(request, 500, "text/plain", cors, "asset not found: " + uri);
    return;
  }
  PageResponse page = context.pages->answer(uri);
  auto headers = page.headers;
  bool has_cors = false;
  // g_ascii_strcasecmp returns 0 for equal names, so the provider's own header counts in any
  // letter case. Ours is added only when it is absent, since browsers reject a response that
  // carries this header twice.
  for (auto& [k, v] : headers) has_cors = has_cors || g_ascii_strcasecmp(k.c_str(), "Access-Control-Allow-Origin") == 0;
  if (!has_cors) headers.insert(headers.begin(), cors.front());
  finish(request, page.status, page.content_type.empty() ? "text/html" : page.content_type, headers,
         std::move(page.body));
}

// ----- the event bus -------------------------------------------------------------------------

void AppImpl::drop_page_listeners(const std::string& webview_label) {
  std::lock_guard lock(mutex);
  std::erase_if(page_listeners, [&](const PageListener& l) { return l.webview_label == webview_label; });
}

void AppImpl::deliver_page_event(const PageListener& listener, const std::string& event,
                                 const std::string& payload) {
  // The view may have closed between the emit and this job, and then the event is dropped.
  auto* view = find_view(listener.webview_label);
  if (!view) return;
  // The message is built as JSON and handed over as an argument, never as script text.
  std::string message = "{\"event\":" + Json(event).dump() + ",\"id\":" + std::to_string(listener.id) +
                        ",\"payload\":" + payload + "}";
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "callback", "x", static_cast<gint64>(listener.callback));
  g_variant_dict_insert(&dict, "message", "s", message.c_str());
  GVariant* args = g_variant_dict_end(&dict);
  // The names in the call are the keys of the dictionary above, which WebKit binds as the
  // function's arguments.
  const std::string body = std::string("window.") + kPageEventFunction + "(callback, message);";
  webkit_web_view_call_async_javascript_function(view->view, body.c_str(), static_cast<gssize>(body.size()),
                                                 args, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void AppImpl::emit_impl(const std::optional<std::string>& only_view, const std::string& event,
                        const std::string& payload_json) {
  // Matching listeners are copied under the lock and called after it is released, so a handler may
  // itself listen, unlisten or emit. The shared_ptr keeps a handler alive if it is removed
  // meanwhile.
  std::vector<std::shared_ptr<EventHandler>> natives;
  std::vector<PageListener> pages;
  const std::uint64_t event_id = next_id++;
  {
    std::lock_guard lock(mutex);
    // An event for one view skips the native listeners.
    if (!only_view) {
      for (auto& [id, l] : native_listeners) {
        if (l.event == event) natives.push_back(l.handler);
      }
    }
    for (auto& l : page_listeners) {
      if (l.event == event && (!only_view || *only_view == l.webview_label)) pages.push_back(l);
    }
  }
  Event ev{event, event_id, payload_json};
  // Native handlers run here on the emitting thread, before the page deliveries are queued.
  for (auto& handler : natives) (*handler)(ev);
  if (pages.empty()) return;
  auto self = shared_from_this();
  post_to_main([self, pages = std::move(pages), event, payload_json] {
    for (const auto& l : pages) self->deliver_page_event(l, event, payload_json);
  });
}

std::uint64_t App::listen(std::string event, EventHandler handler) const {
  const std::uint64_t id = impl_->next_id++;
  std::lock_guard lock(impl_->mutex);
  impl_->native_listeners[id] = {std::move(event), std::make_shared<EventHandler>(std::move(handler))};
  return id;
}

void App::unlisten(std::uint64_t id) const {
  // An emit that has already copied its list can still call the handler after this returns. An
  // unknown id is ignored.
  std::lock_guard lock(impl_->mutex);
  impl_->native_listeners.erase(id);
}

void App::emit(const std::string& event, const OrderedJson& payload) const {
  if (impl_) impl_->emit_impl(std::nullopt, event, payload.dump());
}

void App::emit_to(const std::string& webview_label, const std::string& event,
                  const OrderedJson& payload) const {
  if (impl_) impl_->emit_impl(webview_label, event, payload.dump());
}

}  // namespace quillor::host
