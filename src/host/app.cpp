#include "host/app.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/main_thread.hpp"
#include "host/page_interface.hpp"
#include "host/url.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host";

std::mutex g_current_mutex;
std::weak_ptr<AppImpl> g_current;

Err gone() { return Err("the application has ended"); }
Err no_window(std::string_view label) { return Err(fmt::format("window {} not found", label)); }
Err no_view(std::string_view label) { return Err(fmt::format("webview {} not found", label)); }

// Runs `fn(impl)` on the main thread with the application alive; answers its result.
template <class R, class F>
Result<R> with_app(const std::weak_ptr<AppImpl>& weak, F fn) {
  auto impl = weak.lock();
  if (!impl) return gone();
  return run_on_main([impl, fn = std::move(fn)]() mutable -> Result<R> { return fn(*impl); });
}

template <class R, class F>
Result<R> with_window(const std::weak_ptr<AppImpl>& weak, const std::string& label, F fn) {
  return with_app<R>(weak, [label, fn = std::move(fn)](AppImpl& impl) mutable -> Result<R> {
    auto* rec = impl.find_window(label);
    if (!rec) return no_window(label);
    return fn(impl, *rec);
  });
}

template <class R, class F>
Result<R> with_view(const std::weak_ptr<AppImpl>& weak, const std::string& label, F fn) {
  return with_app<R>(weak, [label, fn = std::move(fn)](AppImpl& impl) mutable -> Result<R> {
    auto* rec = impl.find_view(label);
    if (!rec) return no_view(label);
    return fn(impl, *rec);
  });
}

int logical(double v) { return static_cast<int>(std::lround(v)); }

std::string local_url(const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  if (p == "index.html" || p.empty()) return std::string(kLocalOrigin) + "/";
  return std::string(kLocalOrigin) + "/" + p;
}

bool is_absolute_url(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

GObjectPtr<GdkPixbuf> pixbuf_from(const IconImage& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
    return nullptr;
  auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                           static_cast<int>(icon.width),
                                           static_cast<int>(icon.height),
                                           static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  return adopt(pixbuf);
}

void apply_input_shape(WindowRecord& rec) {
  if (rec.ignore_cursor) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(rec.window, empty);
    cairo_region_destroy(empty);
  } else {
    gtk_widget_input_shape_combine_region(rec.window, nullptr);
  }
}

}  // namespace

void main_guarded(const std::function<void()>& body) {
  if (!run_guarded(body)) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kPanicExitStatus);
  }
}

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
  for (auto& [label, rec] : views) {
    if (rec->view == view) return rec.get();
  }
  return nullptr;
}

// ----- windows -------------------------------------------------------------------------------

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  main_guarded([rec] {
    auto impl = current_app();
    if (!impl) return;
    WindowEvent ev;
    ev.kind = WindowEventKind::close_requested;
    ev.close = std::make_shared<CloseRequest>();
    const std::string label = rec->label;
    GtkWidget* widget = rec->window;
    impl->deliver_window_event(*rec, ev);
    if (!ev.close->prevented && impl->find_window(label)) gtk_widget_destroy(widget);
  });
  return TRUE;  // the shell decides: destroyed above or kept open by the handler
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  main_guarded([rec, widget] {
    auto impl = current_app();
    if (!impl) return;
    const std::string label = rec->label;
    g_signal_handlers_disconnect_by_data(widget, rec);
    if (rec->overlay) g_signal_handlers_disconnect_by_data(rec->overlay, rec);
    for (const auto& view : rec->views) {
      impl->drop_page_listeners(view);
      impl->views.erase(view);
    }
    WindowEvent ev;
    ev.kind = WindowEventKind::destroyed;
    impl->deliver_window_event(*rec, ev);
    impl->windows.erase(label);
  });
}

void on_overlay_allocate(GtkWidget* widget, GdkRectangle* alloc, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  main_guarded([rec, widget, alloc] {
    auto impl = current_app();
    if (!impl) return;
    const int scale = gtk_widget_get_scale_factor(widget);
    PhysicalSize size{static_cast<std::uint32_t>(std::max(0, alloc->width * scale)),
                      static_cast<std::uint32_t>(std::max(0, alloc->height * scale))};
    if (size.width == rec->last_size.width && size.height == rec->last_size.height) return;
    rec->last_size = size;
    WindowEvent ev;
    ev.kind = WindowEventKind::resized;
    ev.size = size;
    impl->deliver_window_event(*rec, ev);
  });
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  main_guarded([rec] {
    auto impl = current_app();
    if (!impl) return;
    const int scale = gtk_widget_get_scale_factor(rec->window);
    if (scale == rec->last_scale) return;
    rec->last_scale = scale;
    WindowEvent ev;
    ev.kind = WindowEventKind::scale_factor_changed;
    ev.scale_factor = scale;
    impl->deliver_window_event(*rec, ev);
  });
}

gboolean on_focus_change(GtkWidget*, GdkEventFocus* event, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  main_guarded([rec, event] {
    auto impl = current_app();
    if (!impl) return;
    WindowEvent ev;
    ev.kind = WindowEventKind::focused;
    ev.focused = event->in != 0;
    impl->deliver_window_event(*rec, ev);
  });
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  main_guarded([rec] {
    auto impl = current_app();
    if (!impl) return;
    WindowEvent ev;
    ev.kind = WindowEventKind::moved;
    impl->deliver_window_event(*rec, ev);
  });
  return FALSE;
}

void on_realize(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  main_guarded([rec] { apply_input_shape(*rec); });
}

// Places the views of a window: auto-resizing views fill it, the others keep their rectangle.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* out, gpointer data) {
  auto* rec = static_cast<WindowRecord*>(data);
  gboolean handled = FALSE;
  main_guarded([&] {
    auto impl = current_app();
    if (!impl) return;
    for (const auto& label : rec->views) {
      auto* view = impl->find_view(label);
      if (!view || GTK_WIDGET(view->view) != child) continue;
      GtkAllocation alloc;
      gtk_widget_get_allocation(GTK_WIDGET(overlay), &alloc);
      if (view->auto_resize) {
        *out = GdkRectangle{0, 0, alloc.width, alloc.height};
      } else {
        *out = GdkRectangle{logical(view->position.x), logical(view->position.y),
                            std::max(1, logical(view->size.width)),
                            std::max(1, logical(view->size.height))};
      }
      handled = TRUE;
    }
  });
  return handled;
}

}  // namespace

Result<Window> AppImpl::create_window(WindowOptions options) {
  if (options.label.empty()) return Err("a window needs a label");
  if (windows.count(options.label)) return Err(fmt::format("a window labelled {} exists", options.label));

  // A window manager frames every toplevel, and a frame swallows clicks even where the input
  // shape is empty: a window without decorations that never takes focus is an override-redirect
  // popup instead.
  const bool popup = !options.decorations && !options.focusable;
  GtkWidget* window = gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  if (!window) return Err("the window cannot be created");

  auto rec = std::make_unique<WindowRecord>();
  rec->label = options.label;
  rec->window = window;
  rec->popup = popup;

  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), logical(options.size.width),
                              logical(options.size.height));
  if (popup) gtk_widget_set_size_request(window, logical(options.size.width), logical(options.size.height));
  if (options.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = logical(options.min_size->width);
    geometry.min_height = logical(options.min_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
  gtk_window_set_accept_focus(GTK_WINDOW(window), options.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focusable && options.focus);
  gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), options.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), options.skip_taskbar);
  if (options.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  if (options.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (options.position)
    gtk_window_move(GTK_WINDOW(window), logical(options.position->x), logical(options.position->y));

  rec->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), rec->overlay);
  gtk_widget_show(rec->overlay);

  auto* raw = rec.get();
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), raw);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), raw);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), raw);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "realize", G_CALLBACK(on_realize), raw);
  g_signal_connect_after(rec->overlay, "size-allocate", G_CALLBACK(on_overlay_allocate), raw);
  g_signal_connect(rec->overlay, "get-child-position", G_CALLBACK(on_child_position), raw);

  rec->last_scale = gtk_widget_get_scale_factor(window);
  const std::string label = options.label;
  windows.emplace(label, std::move(rec));

  if (!options.url.empty()) {
    WebViewOptions view;
    view.label = label;
    view.url = options.url;
    view.size = options.size;
    view.auto_resize = true;
    view.transparent = options.transparent;
    auto added = add_view(*raw, std::move(view));
    if (!added) {
      gtk_widget_destroy(window);
      return Err(std::move(added).error());
    }
  }
  // A hidden window still gets its X window, so that it can be placed and shaped before it is
  // first shown.
  gtk_widget_realize(window);
  if (options.visible) {
    gtk_widget_show(window);
    if (options.focusable && options.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return window_handle(label);
}

void AppImpl::deliver_window_event(WindowRecord& window, const WindowEvent& event) {
  const auto handle = window_handle(window.label);
  if (window_event_handler) window_event_handler(handle, event);
  RunEvent run;
  run.kind = RunEventKind::window_event;
  run.label = window.label;
  run.window_event = event;
  deliver_run_event(run);
}

void AppImpl::deliver_run_event(const RunEvent& event) {
  if (!run_event_handler) return;
  App app = handle();
  run_event_handler(app, event);
}

Result<Window> App::create_window(WindowOptions options) const {
  return with_app<Window>(impl_, [options = std::move(options)](AppImpl& impl) mutable {
    return impl.create_window(std::move(options));
  });
}

std::optional<Window> App::window(std::string_view label) const {
  if (!impl_) return std::nullopt;
  const std::string key(label);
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

Result<void> Window::show() const {
  return with_window<void>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<void> {
    gtk_widget_show(rec.window);
    return Ok();
  });
}
Result<void> Window::hide() const {
  return with_window<void>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<void> {
    gtk_widget_hide(rec.window);
    return Ok();
  });
}
Result<void> Window::unminimize() const {
  return with_window<void>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<void> {
    gtk_window_deiconify(GTK_WINDOW(rec.window));
    return Ok();
  });
}
Result<void> Window::maximize() const {
  return with_window<void>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<void> {
    gtk_window_maximize(GTK_WINDOW(rec.window));
    return Ok();
  });
}
Result<void> Window::set_focus() const {
  return with_window<void>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<void> {
    if (rec.popup) return Ok();  // a popup never takes the keyboard focus
    gtk_window_present(GTK_WINDOW(rec.window));
    return Ok();
  });
}
Result<void> Window::set_position(LogicalPosition position) const {
  return with_window<void>(app_, label_, [position](AppImpl&, WindowRecord& rec) -> Result<void> {
    gtk_window_move(GTK_WINDOW(rec.window), logical(position.x), logical(position.y));
    // Nobody manages a popup: move its X window now, so it sits in place before it is shown.
    if (rec.popup) {
      if (GdkWindow* gdk = gtk_widget_get_window(rec.window))
        gdk_window_move(gdk, logical(position.x), logical(position.y));
    }
    return Ok();
  });
}
Result<void> Window::set_size(LogicalSize size) const {
  return with_window<void>(app_, label_, [size](AppImpl&, WindowRecord& rec) -> Result<void> {
    if (rec.popup) gtk_widget_set_size_request(rec.window, logical(size.width), logical(size.height));
    gtk_window_resize(GTK_WINDOW(rec.window), std::max(1, logical(size.width)),
                      std::max(1, logical(size.height)));
    return Ok();
  });
}
Result<void> Window::set_ignore_cursor_events(bool ignore) const {
  return with_window<void>(app_, label_, [ignore](AppImpl&, WindowRecord& rec) -> Result<void> {
    rec.ignore_cursor = ignore;
    apply_input_shape(rec);
    return Ok();
  });
}
Result<double> Window::scale_factor() const {
  return with_window<double>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<double> {
    return static_cast<double>(gtk_widget_get_scale_factor(rec.window));
  });
}
Result<PhysicalSize> Window::inner_size() const {
  return with_window<PhysicalSize>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<PhysicalSize> {
    int w = 0;
    int h = 0;
    // Once laid out, the content area is what the views share; before that the window's size.
    if (gtk_widget_get_realized(rec.overlay)) {
      w = gtk_widget_get_allocated_width(rec.overlay);
      h = gtk_widget_get_allocated_height(rec.overlay);
    } else {
      gtk_window_get_size(GTK_WINDOW(rec.window), &w, &h);
    }
    const int scale = gtk_widget_get_scale_factor(rec.window);
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, w * scale)),
                        static_cast<std::uint32_t>(std::max(0, h * scale))};
  });
}
Result<PhysicalPosition> Window::outer_position() const {
  return with_window<PhysicalPosition>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<PhysicalPosition> {
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(rec.window), &x, &y);
    const int scale = gtk_widget_get_scale_factor(rec.window);
    return PhysicalPosition{x * scale, y * scale};
  });
}
Result<bool> Window::is_visible() const {
  return with_window<bool>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<bool> {
    return gtk_widget_get_visible(rec.window) != 0;
  });
}
Result<bool> Window::is_maximized() const {
  return with_window<bool>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<bool> {
    return gtk_window_is_maximized(GTK_WINDOW(rec.window)) != 0;
  });
}
Result<std::string> Window::title() const {
  return with_window<std::string>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<std::string> {
    const char* t = gtk_window_get_title(GTK_WINDOW(rec.window));
    return std::string(t ? t : "");
  });
}
Result<std::optional<Monitor>> Window::current_monitor() const {
  return with_window<std::optional<Monitor>>(
      app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(rec.window);
        GdkMonitor* monitor = nullptr;
        if (GdkWindow* gdk = gtk_widget_get_window(rec.window)) {
          monitor = gdk_display_get_monitor_at_window(display, gdk);
        } else {
          int x = 0;
          int y = 0;
          int w = 0;
          int h = 0;
          gtk_window_get_position(GTK_WINDOW(rec.window), &x, &y);
          gtk_window_get_size(GTK_WINDOW(rec.window), &w, &h);
          monitor = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
        }
        if (!monitor) return std::optional<Monitor>{};
        GdkRectangle geo;
        gdk_monitor_get_geometry(monitor, &geo);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        Monitor m;
        m.position = {geo.x * scale, geo.y * scale};
        m.size = {static_cast<std::uint32_t>(geo.width * scale),
                  static_cast<std::uint32_t>(geo.height * scale)};
        m.scale_factor = scale;
        return std::optional<Monitor>(m);
      });
}
Result<unsigned long> Window::native_id() const {
  return with_window<unsigned long>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<unsigned long> {
    GdkWindow* gdk = gtk_widget_get_window(rec.window);
    if (!gdk) {
      gtk_widget_realize(rec.window);
      gdk = gtk_widget_get_window(rec.window);
    }
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return Err("the window has no X window");
    return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk));
  });
}

Result<WebView> Window::add_child(WebViewOptions options) const {
  return with_window<WebView>(app_, label_, [options = std::move(options)](AppImpl& impl, WindowRecord& rec) mutable {
    return impl.add_view(rec, std::move(options));
  });
}

// ----- views ---------------------------------------------------------------------------------

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  main_guarded([view] {
    auto impl = current_app();
    if (!impl) return;
    auto* rec = impl->find_view(view);
    if (!rec) return;
    const char* uri = webkit_web_view_get_uri(view);
    rec->committed_url = uri ? uri : "";
    // A new document: the listeners of the old one are gone with it.
    impl->drop_page_listeners(rec->label);
  });
}

// Same-document navigations (history.pushState) change the address within one origin.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer) {
  main_guarded([view] {
    auto impl = current_app();
    if (!impl) return;
    auto* rec = impl->find_view(view);
    if (!rec || rec->committed_url.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return;
    const std::string next = uri;
    if (url_origin(next) == url_origin(rec->committed_url) && url_origin(next) != "null")
      rec->committed_url = next;
  });
}

// Local views stay on the local-page origin; other views never enter the shell's schemes.
bool navigation_allowed(const ViewRecord& rec, const std::string& uri) {
  const bool local_target = starts_with(uri, std::string(kLocalOrigin) + "/") ||
                            uri == std::string(kLocalOrigin);
  const bool shell_scheme = starts_with(uri, std::string(kLocalScheme) + ":") ||
                            starts_with(uri, std::string(kIpcScheme) + ":");
  if (rec.local) return local_target || uri == "about:blank";
  return !shell_scheme;
}

void open_requested_window(ViewRecord& rec, const std::string& uri) {
  if (!rec.on_new_window) return;
  if (!rec.on_new_window(uri)) return;
  if (!navigation_allowed(rec, uri)) return;
  webkit_web_view_load_uri(rec.view, uri.c_str());
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  gboolean handled = FALSE;
  main_guarded([&] {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return;
    auto impl = current_app();
    if (!impl) return;
    auto* rec = impl->find_view(view);
    if (!rec) return;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(nav);
    const char* raw_uri = webkit_uri_request_get_uri(request);
    const std::string uri = raw_uri ? raw_uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      open_requested_window(*rec, uri);
      handled = TRUE;
      return;
    }
    // Sub-frame navigations of a remote page may go anywhere but the shell's schemes.
    if (!navigation_allowed(*rec, uri)) {
      log::debug(kTarget, "navigation of {} refused", rec->label);
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
    }
  });
  return handled;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* nav, gpointer) {
  main_guarded([view, nav] {
    auto impl = current_app();
    if (!impl) return;
    auto* rec = impl->find_view(view);
    if (!rec) return;
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    open_requested_window(*rec, raw_uri ? raw_uri : "");
  });
  return nullptr;  // the shell opens no second view
}

}  // namespace

Result<WebView> AppImpl::add_view(WindowRecord& window, WebViewOptions options) {
  if (options.label.empty()) return Err("a webview needs a label");
  if (views.count(options.label)) return Err(fmt::format("a webview labelled {} exists", options.label));
  if (!web_context) return Err("the web context is not ready");

  const bool local = !is_absolute_url(options.url);
  const std::string url = local ? local_url(options.url) : options.url;

  auto manager = adopt(webkit_user_content_manager_new());
  std::optional<std::string> script = options.init_script;
  if (local) script = local_page_prelude(options.label);
  if (script) {
    WebKitUserScript* user_script = webkit_user_script_new(
        script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager.get(), user_script);
    webkit_user_script_unref(user_script);
  }

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", manager.get(), nullptr));
  if (!widget) return Err("the webview cannot be created");
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  auto rec = std::make_unique<ViewRecord>();
  rec->label = options.label;
  rec->window_label = window.label;
  rec->view = view;
  rec->local = local;
  rec->auto_resize = options.auto_resize;
  rec->position = options.position;
  rec->size = options.size;
  rec->on_new_window = std::move(options.on_new_window);

  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), nullptr);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);

  const std::string label = options.label;
  views.emplace(label, std::move(rec));
  window.views.push_back(label);
  gtk_overlay_add_overlay(GTK_OVERLAY(window.overlay), widget);
  gtk_widget_show(widget);
  webkit_web_view_load_uri(view, url.c_str());
  return view_handle(label);
}

// A view is often moved from a size-allocate handler, where a resize request would be dropped:
// ask for the new layout on the next turn of the loop.
void relayout_later(AppImpl& impl, const std::string& label) {
  std::weak_ptr<AppImpl> weak = impl.weak_from_this();
  post_to_main([weak, label] {
    auto alive = weak.lock();
    if (!alive) return;
    auto* rec = alive->find_view(label);
    if (!rec) return;
    gtk_widget_queue_resize(GTK_WIDGET(rec->view));
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(rec->view))) gtk_widget_queue_allocate(parent);
  });
}

Result<std::string> WebView::url() const {
  return with_view<std::string>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<std::string> {
    if (rec.committed_url.empty()) return Err("the webview has no page yet");
    return rec.committed_url;
  });
}
Result<void> WebView::navigate(const std::string& url) const {
  return with_view<void>(app_, label_, [url](AppImpl&, ViewRecord& rec) -> Result<void> {
    if (!navigation_allowed(rec, url)) return Err(fmt::format("{} may not be opened here", url));
    webkit_web_view_load_uri(rec.view, url.c_str());
    return Ok();
  });
}
Result<void> WebView::reload() const {
  return with_view<void>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<void> {
    webkit_web_view_reload(rec.view);
    return Ok();
  });
}
Result<void> WebView::set_position(LogicalPosition position) const {
  return with_view<void>(app_, label_, [position](AppImpl& impl, ViewRecord& rec) -> Result<void> {
    rec.position = position;
    relayout_later(impl, rec.label);
    return Ok();
  });
}
Result<void> WebView::set_size(LogicalSize size) const {
  return with_view<void>(app_, label_, [size](AppImpl& impl, ViewRecord& rec) -> Result<void> {
    rec.size = size;
    relayout_later(impl, rec.label);
    return Ok();
  });
}
Result<void> WebView::set_focus() const {
  return with_view<void>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<void> {
    gtk_widget_grab_focus(GTK_WIDGET(rec.view));
    return Ok();
  });
}
Result<void> WebView::eval(const std::string& script) const {
  return with_view<void>(app_, label_, [script](AppImpl&, ViewRecord& rec) -> Result<void> {
    webkit_web_view_evaluate_javascript(rec.view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return Ok();
  });
}
Result<std::string> WebView::window_label() const {
  return with_view<std::string>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<std::string> {
    return rec.window_label;
  });
}

Result<std::pair<LogicalPosition, LogicalSize>> WebView::bounds() const {
  using Bounds = std::pair<LogicalPosition, LogicalSize>;
  return with_view<Bounds>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<Bounds> {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(rec.view), &a);
    if (!gtk_widget_get_mapped(GTK_WIDGET(rec.view))) return Err("the webview is not laid out");
    return Bounds{LogicalPosition{static_cast<double>(a.x), static_cast<double>(a.y)},
                  LogicalSize{static_cast<double>(a.width), static_cast<double>(a.height)}};
  });
}

App Window::app() const { return App(app_.lock()); }
App WebView::app() const { return App(app_.lock()); }

// ----- state registry ------------------------------------------------------------------------

void App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(impl_->mutex);
  impl_->state[type] = std::move(value);
}
std::shared_ptr<void> App::state_erased(std::type_index type) const {
  if (!impl_) return nullptr;
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->state.find(type);
  return it == impl_->state.end() ? nullptr : it->second;
}

const std::vector<std::shared_ptr<Plugin>>& App::plugins() const {
  static const std::vector<std::shared_ptr<Plugin>> none;
  return impl_ ? impl_->plugins : none;
}

Runtime& App::runtime() const { return *impl_->runtime; }
const std::vector<std::string>& App::args() const { return impl_->program_args; }
const std::string& App::identifier() const { return impl_->context.identifier; }
const std::string& App::version() const { return impl_->context.version; }
Json App::plugin_settings(std::string_view plugin) const {
  auto it = impl_->context.plugin_settings.find(std::string(plugin));
  return it == impl_->context.plugin_settings.end() ? Json() : it->second;
}
std::optional<IconImage> App::default_window_icon() const { return impl_->context.default_icon; }

// ----- lifecycle -----------------------------------------------------------------------------

void AppImpl::request_exit(int code, bool restart) {
  if (!loop_running.load()) {
    log::error(kTarget, "exit requested while no event loop runs");
    std::fflush(stdout);
    std::_Exit(code);
  }
  RunEvent ev;
  ev.kind = RunEventKind::exit_requested;
  ev.exit_code = code;
  deliver_run_event(ev);
  exit_code = code;
  restart_requested = restart_requested || restart;
  exiting = true;
  g_main_loop_quit(loop);
}

void App::exit(int code) const {
  auto impl = impl_;
  if (!impl) return;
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

  RunEvent exit_event;
  exit_event.kind = RunEventKind::exit;
  main_guarded([&] { impl->deliver_run_event(exit_event); });
  for (auto it = impl->plugins.rbegin(); it != impl->plugins.rend(); ++it) (*it)->shutdown();
  std::fflush(stdout);
  std::fflush(stderr);

  if (impl->restart_requested) {
    std::vector<char*> argv;
    for (auto& a : impl->program_args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    log::error(kTarget, "restart failed: {}", std::strerror(errno));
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

void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer) {
  main_guarded([request] {
    if (auto impl = current_app()) impl->handle_ipc_request(request);
  });
}
void on_local_scheme(WebKitURISchemeRequest* request, gpointer) {
  main_guarded([request] {
    if (auto impl = current_app()) impl->handle_local_request(request);
  });
}

// Schemes can be registered once per web context; the default context lives for the process.
WebKitWebContext* shell_web_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* ctx = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(ctx, std::string(kIpcScheme).c_str(), on_ipc_scheme,
                                           nullptr, nullptr);
    webkit_web_context_register_uri_scheme(ctx, std::string(kLocalScheme).c_str(),
                                           on_local_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    // https pages may only reach secure schemes; both answer with CORS headers.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kLocalScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kLocalScheme).c_str());
    return ctx;
  }();
  return context;
}

}  // namespace

Result<App> AppBuilder::build(ShellContext context) {
  auto impl = impl_;
  impl->context = std::move(context);
  if (!impl->runtime) impl->runtime = std::make_shared<Runtime>();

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
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

}  // namespace quillor::host
