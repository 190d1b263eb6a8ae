// The command scheme: page calls decided from what WebKit reports about the caller, their
// arguments read, and the call handed to the shell's own commands or to the application's handler.

#include <libsoup/soup.h>

#include "host/app_impl.hpp"
#include "host/call_order.hpp"
#include "host/command_request.hpp"
#include "host/gobject_ptr.hpp"
#include "host/main_thread.hpp"
#include "host/scheme_response.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "runtime/unicode.hpp"
#include "runtime/url.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host::ipc";
constexpr gsize kReadChunk = 64 * 1024;

// One permitted call whose body is being read on the main loop, in chunks, so a large body
// neither blocks the windows nor is read past the limit.
struct BodyRead {
  std::weak_ptr<AppImpl> app;
  GObjectPtr<GInputStream> stream;
  PermittedCall call;
  CallOrder::Place place;      // the call's place in arrival order
  std::uint64_t document = 0;  // the calling view's document at arrival
  Reply reply;
  std::string body;
};

void dispatch_call(std::unique_ptr<BodyRead> read);

void read_next_chunk(std::unique_ptr<BodyRead> pending) {
  GInputStream* stream = pending->stream.get();
  g_input_stream_read_bytes_async(
      stream, kReadChunk, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
        GError* raw_error = nullptr;
        GBytes* raw_bytes =
            g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &raw_error);
        GErrorPtr error(raw_error);
        if (!raw_bytes) {
          // Refused in its turn, so the calls after it still run in order.
          read->place.ready([reply = read->reply, command = read->call.command](CallOrder::Turn) {
            reply.reject(fmt::format("invalid arguments for command {}: the body cannot be read",
                                     shown_command(command)));
          });
          return;
        }
        gsize size = 0;
        const auto* bytes = static_cast<const char*>(g_bytes_get_data(raw_bytes, &size));
        if (size > 0) read->body.append(bytes, size);
        g_bytes_unref(raw_bytes);
        // One byte past the limit is enough to refuse the body as too large.
        if (size == 0 || read->body.size() > kMaxCommandBodyBytes) {
          run_guarded([&] { dispatch_call(std::move(read)); });
          return;
        }
        run_guarded([&] { read_next_chunk(std::move(read)); });
      },
      pending.release());
}

// Arguments are decoded and commands run on a worker of the runtime, never on the GTK thread,
// one call at a time in arrival order; the shell's own commands then go back to the main thread,
// where their windows live, and the next call waits for them.
void dispatch_call(std::unique_ptr<BodyRead> read) {
  auto self = read->app.lock();
  if (!self) return;  // the reply rejects the call when it goes
  read->stream.reset();
  CallOrder::Place place = std::move(read->place);
  std::shared_ptr<BodyRead> shared(std::move(read));
  std::weak_ptr<AppImpl> weak = self;
  place.ready([weak, shared](CallOrder::Turn turn) mutable {
    auto app = weak.lock();
    if (!app) return;
    RepeatedKeys repeated_keys;
    auto args = decode_command_body(shared->call.command, shared->body, &repeated_keys);
    if (!args) {
      shared->reply.reject(args.error().message());
      return;
    }
    std::string().swap(shared->body);
    CommandCall call;
    call.command = shared->call.command;
    call.args = std::move(*args);
    call.repeated_keys = std::move(repeated_keys);
    call.webview = app->view_handle(shared->call.source.webview_label);
    call.document = shared->document;
    call.app = app->handle();
    call.reply = shared->reply;
    call.turn = std::move(turn);
    shared.reset();
    if (call.command.rfind("plugin:", 0) == 0) {
      post_to_main([app, call = std::move(call)]() mutable {
        if (!app->handle_shell_command(call))
          call.reply.reject(fmt::format("Command {} not found", shown_command(call.command)));
      });
      return;
    }
    const bool handled = app->invoke_handler && app->invoke_handler(call);
    if (!handled)
      call.reply.reject(fmt::format("Command {} not found", shown_command(call.command)));
  });
}

}  // namespace

void AppImpl::handle_ipc_request(WebKitURISchemeRequest* request, SchemeResponder& responder) {
  CommandRequest facts;
  const char* raw_method = webkit_uri_scheme_request_get_http_method(request);
  facts.method = raw_method ? raw_method : "";
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* raw_origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  facts.origin = raw_origin ? raw_origin : "";
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  facts.path = raw_path ? raw_path : "";
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  std::uint64_t document = 0;
  if (ViewRecord* view = web_view ? find_view(web_view) : nullptr) {
    facts.view = RequestView{view->label, view->window_label, view->local, view->committed_url};
    document = view->document;
  }
  const auto cors = cors_headers(facts.origin);

  auto decision = decide_command_request(facts, context.authority.get());
  if (auto* answer = std::get_if<SchemeAnswer>(&decision)) {
    if (answer->status == 403)
      log::debug(kTarget, "{} refused for {}", escape_control(command_from_path(facts.path)),
                 facts.view ? facts.view->label : std::string("no view"));
    responder.answer(answer->status, "application/json", cors, std::move(answer->body));
    return;
  }
  auto& permitted = std::get<PermittedCall>(decision);

  auto read = std::make_unique<BodyRead>();
  read->app = weak_from_this();
  read->reply = Reply::make(permitted.command, [held = std::shared_ptr<WebKitURISchemeRequest>(
                                                    responder.take(), GObjectUnref{}),
                                                cors](bool ok, std::string json_body) {
    post_to_main([held, cors, ok, json_body = std::move(json_body)]() mutable {
      finish(held.get(), ok ? 200 : 400, "application/json", cors, std::move(json_body));
    });
  });
  read->call = std::move(permitted);
  read->place = calls->arrive();
  read->document = document;
  read->stream = adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!read->stream) {
    dispatch_call(std::move(read));
    return;
  }
  read_next_chunk(std::move(read));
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

bool AppImpl::handle_window_command(CommandCall& call, std::string_view name) {
  auto label = call.webview.window_label();
  if (!label) {
    call.reply.reject(label.error().message());
    return true;
  }
  auto* rec = find_window(*label);
  if (!rec) {
    call.reply.reject(fmt::format("window {} not found", escape_control(*label)));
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
    auto it = call.args.find("value");
    if (it == call.args.end() || !it->is_boolean()) {
      call.reply.reject("invalid args for command plugin:window|set_ignore_cursor_events");
      return true;
    }
    done = window.set_ignore_cursor_events(it->get<bool>());
  } else {
    return false;
  }
  if (done)
    call.reply.resolve(OrderedJson());
  else
    call.reply.reject(done.error().message());
  return true;
}

}  // namespace quillor::host
