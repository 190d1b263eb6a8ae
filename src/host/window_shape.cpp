// Transparent windows on a screen without a compositing manager: nothing blends their clear
// pixels with what lies below, so they would show black there. The window takes the shape of what
// its views draw instead, learnt from a snapshot of each view with a clear background: the pixels
// the page painted are the ones with alpha. A snapshot follows every change the view draws (a
// burst of frames coalesced into one), and a compositor starting or stopping switches between the
// shaped and the blended window.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "runtime/log.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host";
// Frames of an animation come faster than snapshots are worth taking: one per burst, and fewer
// while they find the shape unchanged (a level meter moving inside the pill).
constexpr guint kSnapshotDelayMs = 30;
constexpr guint kSnapshotDelayMaxMs = 250;
// Fainter pixels (the soft edge of a rounded corner) would show as dark fringes.
constexpr std::uint32_t kDrawnAlpha = 32;

// What a timer or a snapshot under way needs to find its view again: by label, as the view may
// be gone by then.
struct ViewRef {
  std::weak_ptr<AppImpl> app;
  std::string label;
};

bool composited(GtkWidget* window) {
  return gdk_screen_is_composited(gtk_widget_get_screen(window)) != 0;
}

// The pixels of `surface` with alpha, in logical units.
RegionPtr drawn_region(cairo_surface_t* surface) {
  RegionPtr region(cairo_region_create());
  cairo_surface_t* image = cairo_surface_map_to_image(surface, nullptr);
  if (cairo_image_surface_get_format(image) == CAIRO_FORMAT_ARGB32) {
    double sx = 1;
    double sy = 1;
    cairo_surface_get_device_scale(surface, &sx, &sy);
    const int width = cairo_image_surface_get_width(image);
    const int height = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    for (int y = 0; data && y < height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + static_cast<long>(y) * stride);
      for (int x = 0; x < width;) {
        if ((row[x] >> 24) < kDrawnAlpha) {
          ++x;
          continue;
        }
        const int start = x;
        while (x < width && (row[x] >> 24) >= kDrawnAlpha) ++x;
        // Rounded outwards: a pixel partly covered at a fractional scale still shows.
        const int left = static_cast<int>(start / sx);
        const int top = static_cast<int>(y / sy);
        const cairo_rectangle_int_t run{left, top,
                                        std::max(1, static_cast<int>((x + sx - 1) / sx) - left),
                                        std::max(1, static_cast<int>((y + sy) / sy) - top)};
        cairo_region_union_rectangle(region.get(), &run);
      }
    }
  }
  cairo_surface_unmap_image(surface, image);
  return region;
}

// Gives the window the union of what its views drew, or no shape at all on a composited screen.
void apply_shape(AppImpl& impl, WindowRecord& window) {
  if (composited(window.window)) {
    if (!window.drawn_shape) return;
    window.drawn_shape.reset();
    gtk_widget_shape_combine_region(window.window, nullptr);
    log::debug(kTarget, "window {} is blended by the compositor", window.label);
    return;
  }
  RegionPtr shape(cairo_region_create());
  for (const auto& label : window.views) {
    ViewRecord* view = impl.find_view(label);
    if (!view || !view->drawn) continue;
    int dx = 0;
    int dy = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(view->view), window.window, 0, 0, &dx, &dy);
    RegionPtr placed(cairo_region_copy(view->drawn.get()));
    cairo_region_translate(placed.get(), dx, dy);
    cairo_region_union(shape.get(), placed.get());
  }
  // Nothing drawn yet (the page is still loading): an empty shape would hide the window from X,
  // and a view that counts as hidden draws no more, so it would never take a shape again.
  if (cairo_region_is_empty(shape.get())) return;
  if (window.drawn_shape && cairo_region_equal(window.drawn_shape.get(), shape.get())) return;
  gtk_widget_shape_combine_region(window.window, shape.get());
  window.drawn_shape = std::move(shape);
  // Parts that come into the shape are not exposed again: what the window last drew there is
  // still to be painted over with what the page draws now.
  gtk_widget_queue_draw(window.window);
}

void snapshot_later(AppImpl& impl, ViewRecord& view);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ViewRef> ref(static_cast<ViewRef*>(data));
  GError* raw_error = nullptr;
  CairoSurfacePtr surface(
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &raw_error));
  GErrorPtr error(raw_error);
  main_guarded([&] {
    auto impl = ref->app.lock();
    ViewRecord* view = impl ? impl->find_view(ref->label) : nullptr;
    if (!view) return;
    view->snapshot_running = false;
    if (surface) {
      RegionPtr drawn = drawn_region(surface.get());
      const bool same = view->drawn && cairo_region_equal(view->drawn.get(), drawn.get());
      view->snapshot_backoff = same ? std::min(view->snapshot_backoff + 1, 4u) : 0;
      view->drawn = std::move(drawn);
      if (WindowRecord* window = impl->find_window(view->window_label)) apply_shape(*impl, *window);
    } else if (error) {
      log::debug(kTarget, "no snapshot of {}: {}", view->label, error->message);
    }
    if (view->snapshot_wanted) snapshot_later(*impl, *view);
  });
}

gboolean on_snapshot_timer(gpointer data) {
  auto* ref = static_cast<ViewRef*>(data);
  main_guarded([ref] {
    auto impl = ref->app.lock();
    ViewRecord* view = impl ? impl->find_view(ref->label) : nullptr;
    if (!view) return;
    view->snapshot_timer = 0;
    WindowRecord* window = impl->find_window(view->window_label);
    if (!window || composited(window->window)) return;
    view->snapshot_wanted = false;
    view->snapshot_running = true;
    webkit_web_view_get_snapshot(view->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
                                 on_snapshot, new ViewRef{ref->app, ref->label});
  });
  return G_SOURCE_REMOVE;
}

// At most one snapshot of a view under way; changes drawn meanwhile get one more after it.
void snapshot_later(AppImpl& impl, ViewRecord& view) {
  view.snapshot_wanted = true;
  if (view.snapshot_running || view.snapshot_timer) return;
  const guint delay = std::min(kSnapshotDelayMs << view.snapshot_backoff, kSnapshotDelayMaxMs);
  view.snapshot_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, delay, on_snapshot_timer,
                                           new ViewRef{impl.weak_from_this(), view.label},
                                           [](gpointer p) { delete static_cast<ViewRef*>(p); });
}

gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  main_guarded([target] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    WindowRecord* window = impl->find_window(target->rec->window_label);
    if (window && !composited(window->window)) snapshot_later(*impl, *target->rec);
  });
  return FALSE;
}

void on_composited_changed(GdkScreen*, gpointer data) {
  auto* ref = static_cast<ViewRef*>(data);
  main_guarded([ref] {
    auto impl = ref->app.lock();
    WindowRecord* window = impl ? impl->find_window(ref->label) : nullptr;
    if (!window) return;
    apply_shape(*impl, *window);
    if (composited(window->window)) return;
    log::debug(kTarget, "window {} takes the shape of what it draws", window->label);
    for (const auto& label : window->views)
      if (ViewRecord* view = impl->find_view(label)) {
        view->snapshot_backoff = 0;
        snapshot_later(*impl, *view);
      }
  });
}

}  // namespace

void follow_drawn_shape(AppImpl& impl, WindowRecord& window) {
  GdkScreen* screen = gtk_widget_get_screen(window.window);
  window.composited_handler = g_signal_connect_data(
      screen, "composited-changed", G_CALLBACK(on_composited_changed),
      new ViewRef{impl.weak_from_this(), window.label},
      [](gpointer p, GClosure*) { delete static_cast<ViewRef*>(p); }, GConnectFlags{});
}

void forget_drawn_shape(WindowRecord& window) {
  if (window.composited_handler)
    g_signal_handler_disconnect(gtk_widget_get_screen(window.window), window.composited_handler);
  window.composited_handler = 0;
}

void shape_by_drawing(ViewRecord& view) {
  g_signal_connect_after(view.view, "draw", G_CALLBACK(on_view_draw), view.target);
}

void stop_shape_snapshots(ViewRecord& view) {
  if (view.snapshot_timer) g_source_remove(view.snapshot_timer);
  view.snapshot_timer = 0;
}

}  // namespace quillor::host
