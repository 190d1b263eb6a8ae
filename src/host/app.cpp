#include "host/app.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/main_thread.hpp"
#include "host/page_interface.hpp"
#include "host/plugins/desktop_entry.hpp"
#include "host/process_restart.hpp"
#include "host/shell_access.hpp"
#include "host/web_context.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host";

std::mutex g_current_mutex;
// Weak, so publishing the application here does not prolong its life; a later build replaces the
// entry.
std::weak_ptr<AppImpl> g_current;

using detail::with_app;

GObjectPtr<GdkPixbuf> pixbuf_from(const IconImage& icon) {
  // The buffer must hold exactly four bytes per pixel, so a 32 by 32 icon needs 4096. With a
  // shorter one the pixbuf would read past its end.
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  // The pixbuf keeps its own reference to the bytes, and g_bytes_new copied the pixels, so the
  // result no longer depends on icon.
  g_bytes_unref(bytes);
  return adopt(pixbuf);
}

}  // namespace

void main_guarded(const std::function<void()>& body) {
  // _Exit runs no destructors or exit handlers and need not flush the C streams, hence the two
  // explicit flushes before it.
  if (!run_guarded(body)) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kPanicExitStatus);
  }
}

// Null when no application was built or the last one is gone, so callers test the answer.
std::shared_ptr<AppImpl> current_app() {
  std::lock_guard lock(g_current_mutex);
  return g_current.lock();
}

// ----- lookups -------------------------------------------------------------------------------

WindowRecord* AppImpl::find_window(std::string_view label) {
  auto it = windows.find(std::string(label));
  return it == windows.end() ? nullptr : it->second.get();
}
ViewRecord* AppImpl::find_view(std::string_view label) {
  auto it = views.find(std::string(label));
  return it == views.end() ? nullptr : it->second.get();
}
ViewRecord* AppImpl::find_view(WebKitWebView* view) {
  // The map is keyed by label, so finding a record by its widget takes a scan.
  for (auto& [label, rec] : views) {
    if (rec->view == view) return rec.get();
  }
  return nullptr;
}

void AppImpl::deliver_run_event(const RunEvent& event) {
  if (!run_event_handler) return;
  App app = handle();
  run_event_handler(app, event);
}

std::optional<Window> App::window(std::string_view label) const {
  if (!impl_) return std::nullopt;
  const std::string key(label);
  // The map is read on the main thread, and the closure owns its copy of the key. The answer
  // describes that moment only: the window can be gone before the caller uses the handle.
  const bool found = run_on_main([impl = impl_, key] { return impl->find_window(key) != nullptr; });
  if (!found) return std::nullopt;
  return impl_->window_handle(key);
}

std::optional<WebView> App::webview(std::string_view label) const {
  if (!impl_) return std::nullopt;
  const std::string key(label);
  const bool found = run_on_main([impl = impl_, key] { return impl->find_view(key) != nullptr; });
  if (!found) return std::nullopt;
  return impl_->view_handle(key);
}

std::vector<std::string> App::window_labels() const {
  if (!impl_) return {};
  return run_on_main([impl = impl_] {
    std::vector<std::string> out;
    for (auto& [label, rec] : impl->windows) out.push_back(label);
    return out;
  });
}

// ----- state registry ------------------------------------------------------------------------

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(impl_->mutex);
  // A second value of the same type replaces the first; whoever still holds the first keeps it
  // alive through their own pointer.
  impl_->state[type] = std::move(value);
}
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  if (!impl_) return nullptr;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->state.find(type);
  return it == impl_->state.end() ? nullptr : it->second;
}

const std::vector<std::shared_ptr<Plugin>>& App::plugins() const {
  // The function answers a reference, so an empty handle needs a vector that outlives the call.
  static const std::vector<std::shared_ptr<Plugin>> none;
  return impl_ ? impl_->plugins : none;
}

Runtime& App::runtime() const {
  return *impl_->runtime;
}
const std::vector<std::string>& App::args() const {
  return impl_->program_args;
}
const std::string& App::identifier() const {
  return impl_->context.identifier;
}
const std::string& App::version() const {
  return impl_->context.version;
}
Json App::plugin_settings(std::string_view plugin) const {
  auto it = impl_->context.plugin_settings.find(std::string(plugin));
  return it == impl_->context.plugin_settings.end() ? Json() : it->second;
}
std::optional<IconImage> App::default_window_icon() const {
  return impl_->context.default_icon;
}

// ----- lifecycle -----------------------------------------------------------------------------

void AppImpl::request_exit(int code, bool restart) {
  // With no loop to quit, run would not get to use a stored exit code, so the process ends here,
  // without run events or plug-in shutdown.
  if (!loop_running.load()) {
    log::error(kTarget, "exit requested while no event loop runs");
    std::fflush(stdout);
    std::_Exit(code);
  }
  RunEvent ev;
  ev.kind = RunEventKind::exit_requested;
  ev.exit_code = code;
  // The handler hears of the request before the code is stored and the loop told to quit.
  deliver_run_event(ev);
  exit_code = code;
  // A restart, once requested, sticks: if exit(3) follows before the loop ends, exit_code becomes
  // 3 but run still starts the program again.
  restart_requested = restart_requested || restart;
  exiting = true;
  g_main_loop_quit(loop);
}

void App::exit(int code) const {
  auto impl = impl_;
  if (!impl) return;
  // A posted task needs a running loop to carry it out, so without one request_exit is called
  // directly and ends the process on the calling thread.
  if (!impl->loop_running.load()) {
    impl->request_exit(code, false);
    return;
  }
  post_to_main([impl, code] { impl->request_exit(code, false); });
}

void App::restart() const {
  auto impl = impl_;
  if (!impl) return;
  post_to_main([impl] { impl->request_exit(0, true); });
}

int App::run(RunEventHandler on_run_event) {
  auto impl = impl_;
  impl->run_event_handler = std::move(on_run_event);
  impl->loop = g_main_loop_new(nullptr, FALSE);

  post_to_main([impl] {
    main_guarded([impl] {
      for (auto& declared : impl->context.declared_windows) {
        auto created = impl->create_window(declared);
        if (!created) panic(fmt::format("Failed to setup app: {}", created.error().chain()));
      }
      if (impl->setup) {
        App app = impl->handle();
        auto result = impl->setup(app);
        if (!result) panic(fmt::format("Failed to setup app: {}", result.error().chain()));
      }
      RunEvent ready;
      ready.kind = RunEventKind::ready;
      impl->deliver_run_event(ready);
    });
  });

  impl->loop_running = true;
  g_main_loop_run(impl->loop);
  impl->loop_running = false;

  // Exit and restart both pass here: work that must end before the process does, or before its
  // image is replaced, waits in the handler of this event.
  RunEvent exit_event;
  exit_event.kind = RunEventKind::exit;
  main_guarded([&] { impl->deliver_run_event(exit_event); });
  for (auto it = impl->plugins.rbegin(); it != impl->plugins.rend(); ++it) (*it)->shutdown();
  std::fflush(stdout);
  std::fflush(stderr);

  if (impl->restart_requested) {
    // By path: after an update the running image is the old, replaced file.
    auto program = current_executable();
    if (!program) {
      log::error(kTarget, "restart failed: {}", program.error().chain());
      return 1;
    }
    auto restarted = restart_process(*program, impl->program_args);
    log::error(kTarget, "restart failed: {}", restarted.error().chain());
    return 1;
  }
  return impl->exit_code;
}

// ----- builder -------------------------------------------------------------------------------

AppBuilder::AppBuilder() : impl_(std::make_shared<AppImpl>()) {}

AppBuilder& AppBuilder::plugin(std::shared_ptr<Plugin> plugin) {
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  impl_->invoke_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHandler handler) {
  impl_->setup = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  impl_->window_event_handler = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::runtime(std::shared_ptr<Runtime> runtime) {
  impl_->runtime = std::move(runtime);
  return *this;
}
AppBuilder& AppBuilder::args(std::vector<std::string> args) {
  impl_->program_args = std::move(args);
  return *this;
}

namespace {

// A request is always answered: by its handler, or with an error when the shell is gone or the
// handler fails.
void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer) {
  serve_scheme_request(request, [request](SchemeResponder& responder) {
    if (auto impl = current_app()) impl->handle_ipc_request(request, responder);
    responder.answer(503, "application/json", {}, json_string("the shell is not running"));
  });
}
void on_local_scheme(WebKitURISchemeRequest* request, gpointer) {
  serve_scheme_request(request, [request](SchemeResponder& responder) {
    if (auto impl = current_app()) impl->handle_local_request(request, responder);
    responder.answer(503, "text/plain", {}, "the shell is not running");
  });
}

// Schemes can be registered once per web context; the shell's context lives for the process.
WebKitWebContext* shell_web_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* ctx = new_web_context();
    webkit_web_context_register_uri_scheme(ctx, std::string(kIpcScheme).c_str(), on_ipc_scheme,
                                           nullptr, nullptr);
    webkit_web_context_register_uri_scheme(ctx, std::string(kLocalScheme).c_str(), on_local_scheme,
                                           nullptr, nullptr);
    refuse_downloads(ctx);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    // https pages may only reach secure schemes; both answer with CORS headers.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kLocalScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kLocalScheme).c_str());
    return ctx;
  }();
  return context;
}

}  // namespace

Result<App> AppBuilder::build(ShellContext context) {
  auto impl = impl_;
  impl->context = std::move(context);
  if (!impl->runtime) impl->runtime = std::make_shared<Runtime>();
  impl->calls = std::make_shared<CallOrder>(impl->runtime->executor());

  if (!gtk_init_check(nullptr, nullptr)) return Err("the display cannot be opened");
  mark_main_thread();
  {
    std::lock_guard lock(g_current_mutex);
    g_current = impl;
  }
  impl->web_context = shell_web_context();
  if (impl->context.default_icon) {
    if (auto pixbuf = pixbuf_from(*impl->context.default_icon))
      gtk_window_set_default_icon(pixbuf.get());
  }

  App app(impl);
  for (auto& plugin : impl->plugins) {
    auto ok = plugin->initialize(app);
    if (!ok) return Err(std::move(ok).error().context(fmt::format("plugin {}", plugin->name())));
  }
  return app;
}

bool pump_main_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the deadline, so one that already holds answers true even with
  // a deadline of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    g_main_context_iteration(nullptr, FALSE);
    // The iteration above does not block, which keeps the deadline in view; sleeping a millisecond
    // when nothing is pending avoids a busy loop.
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

}  // namespace quillor::host
