// A hidden popup mapped once out of sight, so that its first real show is only a map: WebKit
// draws the first accelerated frame of a window long after the window first maps (over a second
// on slow machines), while every later map paints at once.

#include <algorithm>
#include <climits>
#include <memory>

#include "host/app_impl.hpp"
#include "host/shell_access.hpp"
#include "runtime/log.hpp"

namespace quillor::host {
namespace {

constexpr const char* kTarget = "quillor::host::window";
constexpr guint kPollMs = 20;
// How long the window stays mapped, once its pages have drawn, for the frame to reach it.
constexpr auto kSettle = std::chrono::milliseconds(100);

// Resolves once the page has drawn: the second frame callback runs after the first frame went out.
constexpr const char* kFirstFrameScript =
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => "
    "done(true))));";

using Clock = std::chrono::steady_clock;

struct WarmUpRun {
  std::weak_ptr<AppImpl> app;
  std::string label;
  std::uint64_t token = 0;
  Clock::time_point started;
  Clock::time_point deadline;
  bool asked = false;
  int pending = 0;  // pages whose first frame has not been reported yet
  std::optional<Clock::time_point> drawn;
  gint64 frames_when_drawn = 0;
};
using RunPtr = std::shared_ptr<WarmUpRun>;

WindowRecord* warming(AppImpl& impl, const WarmUpRun& run) {
  auto* rec = impl.find_window(run.label);
  return rec && rec->warm_up && rec->warm_up->token == run.token ? rec : nullptr;
}

gint64 frame_counter(const WindowRecord& rec) {
  GdkWindow* gdk = gtk_widget_get_window(rec.window);
  GdkFrameClock* clock = gdk ? gdk_window_get_frame_clock(gdk) : nullptr;
  return clock ? gdk_frame_clock_get_frame_counter(clock) : 0;
}

// Unmaps first, then moves back: the window is never mapped where the user would see it.
void finish(WindowRecord& rec, const WarmUpRun& run, const char* how) {
  const auto place = *rec.warm_up;
  gtk_widget_hide(rec.window);
  rec.warm_up.reset();
  move_window(rec, place.x, place.y);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - run.started);
  log::debug(kTarget, "window {} warmed up in {} ms ({})", rec.label, took.count(), how);
}

void on_first_frame(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RunPtr> run(static_cast<RunPtr*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  --(*run)->pending;
}

void ask_for_first_frames(AppImpl& impl, WindowRecord& rec, const RunPtr& run) {
  run->asked = true;
  for (const auto& label : rec.views) {
    auto* view = impl.find_view(label);
    if (!view) continue;
    ++run->pending;
    webkit_web_view_call_async_javascript_function(view->view, kFirstFrameScript, -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_first_frame,
                                                   new RunPtr(run));
  }
}

bool views_loading(AppImpl& impl, const WindowRecord& rec) {
  return std::any_of(rec.views.begin(), rec.views.end(), [&](const std::string& label) {
    auto* view = impl.find_view(label);
    return view && webkit_web_view_is_loading(view->view);
  });
}

gboolean on_poll(gpointer data) {
  const RunPtr& run = *static_cast<RunPtr*>(data);
  gboolean again = G_SOURCE_CONTINUE;
  main_guarded([&] {
    auto impl = run->app.lock();
    WindowRecord* rec = impl ? warming(*impl, *run) : nullptr;
    if (!rec) {  // shown, hidden or destroyed in the meantime
      again = G_SOURCE_REMOVE;
      return;
    }
    const auto now = Clock::now();
    if (now >= run->deadline) {
      finish(*rec, *run, "bound reached");
      again = G_SOURCE_REMOVE;
      return;
    }
    if (!run->asked) {
      if (!views_loading(*impl, *rec)) ask_for_first_frames(*impl, *rec, run);
      return;
    }
    if (run->pending > 0) return;
    if (!run->drawn) {
      run->drawn = now;
      run->frames_when_drawn = frame_counter(*rec);
      return;
    }
    // The page's frame has gone out; the window shows it on its next paint.
    if (frame_counter(*rec) > run->frames_when_drawn || now - *run->drawn >= kSettle) {
      finish(*rec, *run, "drawn");
      again = G_SOURCE_REMOVE;
    }
  });
  return again;
}

// A point left of and above every monitor, where a window of the given size lies on none.
std::pair<int, int> out_of_sight(GtkWidget* window, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(window);
  int left = 0;
  int top = 0;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkRectangle geo;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &geo);
    left = std::min(left, geo.x);
    top = std::min(top, geo.y);
  }
  // X positions are 16-bit.
  return {std::max(SHRT_MIN, left - width - 64), std::max(SHRT_MIN, top - height - 64)};
}

}  // namespace

void end_warm_up(WindowRecord& rec) {
  if (!rec.warm_up) return;
  const auto place = *rec.warm_up;
  rec.warm_up.reset();
  move_window(rec, place.x, place.y);
  log::debug(kTarget, "window {} shown during its warm-up", rec.label);
}

Result<void> AppImpl::warm_up(WindowRecord& rec, std::chrono::milliseconds bound) {
  // A managed window is placed by the window manager, which may pull it onto a monitor.
  if (!rec.popup) return Err(fmt::format("window {} is not a popup", rec.label));
  if (rec.warm_up || gtk_widget_get_visible(rec.window)) return Ok();
  const auto [x, y] = placed_position(rec);
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(rec.window), &width, &height);
  auto run = std::make_shared<WarmUpRun>();
  run->app = weak_from_this();
  run->label = rec.label;
  run->token = next_id++;
  run->started = Clock::now();
  run->deadline = run->started + bound;
  rec.warm_up = WindowRecord::WarmUp{run->token, x, y};
  const auto [hidden_x, hidden_y] = out_of_sight(rec.window, width, height);
  move_window(rec, hidden_x, hidden_y);
  gtk_widget_show(rec.window);
  g_timeout_add_full(G_PRIORITY_DEFAULT, kPollMs, on_poll, new RunPtr(std::move(run)),
                     [](gpointer p) { delete static_cast<RunPtr*>(p); });
  return Ok();
}

Result<void> Window::warm_up(std::chrono::milliseconds bound) const {
  return detail::with_window<void>(
      app_, label_, [bound](AppImpl& impl, WindowRecord& rec) { return impl.warm_up(rec, bound); });
}

}  // namespace quillor::host
