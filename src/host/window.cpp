// Windows of the shell: creation from their options, their GTK signals turned into window
// events, and the window handle's operations.

#include "host/window.hpp"

#include <gdk/gdkx.h>

#include <algorithm>

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/shell_access.hpp"

namespace quillor::host {
namespace {

using detail::logical;
using detail::with_app;
using detail::with_window;

void apply_input_shape(WindowRecord& rec) {
  if (rec.ignore_cursor) {
    RegionPtr empty(cairo_region_create());
    gtk_widget_input_shape_combine_region(rec.window, empty.get());
  } else {
    gtk_widget_input_shape_combine_region(rec.window, nullptr);
  }
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* target = static_cast<WindowTarget*>(data);
  main_guarded([target] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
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
  auto* target = static_cast<WindowTarget*>(data);
  main_guarded([target, widget] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
    const std::string label = rec->label;
    g_signal_handlers_disconnect_by_data(widget, target);
    if (rec->overlay) g_signal_handlers_disconnect_by_data(rec->overlay, target);
    forget_drawn_shape(*rec);
    for (const auto& view : rec->views) {
      // The widgets may outlive their records while GTK takes them down.
      if (auto* view_rec = impl->find_view(view)) {
        stop_shape_snapshots(*view_rec);
        view_rec->target->rec = nullptr;
        impl->end_document(*view_rec);
      }
      impl->views.erase(view);
    }
    WindowEvent ev;
    ev.kind = WindowEventKind::destroyed;
    impl->deliver_window_event(*rec, ev);
    target->rec = nullptr;
    impl->windows.erase(label);
  });
}

void on_overlay_allocate(GtkWidget* widget, GdkRectangle* alloc, gpointer data) {
  auto* target = static_cast<WindowTarget*>(data);
  main_guarded([target, widget, alloc] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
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
  auto* target = static_cast<WindowTarget*>(data);
  main_guarded([target] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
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
  auto* target = static_cast<WindowTarget*>(data);
  main_guarded([target, event] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
    WindowEvent ev;
    ev.kind = WindowEventKind::focused;
    ev.focused = event->in != 0;
    impl->deliver_window_event(*rec, ev);
  });
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* target = static_cast<WindowTarget*>(data);
  main_guarded([target] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
    WindowEvent ev;
    ev.kind = WindowEventKind::moved;
    impl->deliver_window_event(*rec, ev);
  });
  return FALSE;
}

void on_realize(GtkWidget*, gpointer data) {
  auto* target = static_cast<WindowTarget*>(data);
  main_guarded([target] {
    if (target->app.lock() && target->rec) apply_input_shape(*target->rec);
  });
}

// Places the views of a window: auto-resizing views fill it, the others keep their rectangle.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* out,
                           gpointer data) {
  auto* target = static_cast<WindowTarget*>(data);
  gboolean handled = FALSE;
  main_guarded([&] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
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

std::pair<int, int> placed_position(const WindowRecord& rec) {
  if (rec.warm_up) return {rec.warm_up->x, rec.warm_up->y};
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(rec.window), &x, &y);
  return {x, y};
}

void move_window(WindowRecord& rec, int x, int y) {
  gtk_window_move(GTK_WINDOW(rec.window), x, y);
  // Nobody manages a popup: move its X window now, so it sits in place before it is shown.
  if (rec.popup) {
    if (GdkWindow* gdk = gtk_widget_get_window(rec.window)) gdk_window_move(gdk, x, y);
  }
}

Result<Window> AppImpl::create_window(WindowOptions options) {
  if (options.label.empty()) return Err("a window needs a label");
  if (windows.count(options.label))
    return Err(fmt::format("a window labelled {} exists", options.label));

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
  rec->transparent = options.transparent;

  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), logical(options.size.width),
                              logical(options.size.height));
  if (popup)
    gtk_widget_set_size_request(window, logical(options.size.width), logical(options.size.height));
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

  auto* raw = attach_signal_target(G_OBJECT(window), weak_from_this(), rec.get());
  rec->target = raw;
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
  if (options.transparent) follow_drawn_shape(*this, *raw->rec);

  if (!options.url.empty()) {
    WebViewOptions view;
    view.label = label;
    view.url = options.url;
    view.size = options.size;
    view.auto_resize = true;
    view.transparent = options.transparent;
    auto added = add_view(*raw->rec, std::move(view));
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

Result<Window> App::create_window(WindowOptions options) const {
  return with_app<Window>(impl_, [options = std::move(options)](AppImpl& impl) mutable {
    return impl.create_window(std::move(options));
  });
}

Result<void> Window::show() const {
  return with_window<void>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<void> {
    end_warm_up(rec);  // already mapped: in its place it shows what it has drawn
    gtk_widget_show(rec.window);
    return Ok();
  });
}
Result<void> Window::hide() const {
  return with_window<void>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<void> {
    // Hidden to everyone already: the warm-up unmaps it once its views have drawn.
    if (rec.warm_up) return Ok();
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
    if (rec.warm_up) {  // out of sight until shown: the place is taken then
      rec.warm_up->x = logical(position.x);
      rec.warm_up->y = logical(position.y);
      return Ok();
    }
    move_window(rec, logical(position.x), logical(position.y));
    return Ok();
  });
}
Result<void> Window::set_size(LogicalSize size) const {
  return with_window<void>(app_, label_, [size](AppImpl&, WindowRecord& rec) -> Result<void> {
    if (rec.popup)
      gtk_widget_set_size_request(rec.window, logical(size.width), logical(size.height));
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
  return with_window<PhysicalSize>(
      app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<PhysicalSize> {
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
  return with_window<PhysicalPosition>(app_, label_,
                                       [](AppImpl&, WindowRecord& rec) -> Result<PhysicalPosition> {
                                         const auto [x, y] = placed_position(rec);
                                         const int scale = gtk_widget_get_scale_factor(rec.window);
                                         return PhysicalPosition{x * scale, y * scale};
                                       });
}
Result<bool> Window::is_visible() const {
  return with_window<bool>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<bool> {
    return gtk_widget_get_visible(rec.window) != 0 && !rec.warm_up;
  });
}
Result<bool> Window::is_maximized() const {
  return with_window<bool>(app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<bool> {
    return gtk_window_is_maximized(GTK_WINDOW(rec.window)) != 0;
  });
}
Result<std::string> Window::title() const {
  return with_window<std::string>(app_, label_,
                                  [](AppImpl&, WindowRecord& rec) -> Result<std::string> {
                                    const char* t = gtk_window_get_title(GTK_WINDOW(rec.window));
                                    return std::string(t ? t : "");
                                  });
}
Result<std::optional<Monitor>> Window::current_monitor() const {
  return with_window<std::optional<Monitor>>(
      app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(rec.window);
        GdkMonitor* monitor = nullptr;
        GdkWindow* gdk = gtk_widget_get_window(rec.window);
        if (gdk && !rec.warm_up) {
          monitor = gdk_display_get_monitor_at_window(display, gdk);
        } else {
          const auto [x, y] = placed_position(rec);
          int w = 0;
          int h = 0;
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
  return with_window<unsigned long>(
      app_, label_, [](AppImpl&, WindowRecord& rec) -> Result<unsigned long> {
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
  return with_window<WebView>(
      app_, label_, [options = std::move(options)](AppImpl& impl, WindowRecord& rec) mutable {
        return impl.add_view(rec, std::move(options));
      });
}

}  // namespace quillor::host
