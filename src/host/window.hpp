#pragma once
// A window of the shell, by label, and the options it is made with.
//
// Thread contract: a cheap handle usable from any thread; operations run on the main thread
// (posted there and waited for from another thread).

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "host/types.hpp"
#include "host/web_view.hpp"
#include "runtime/result.hpp"

namespace quillor::host {

class App;
struct AppImpl;

struct WindowOptions {
  std::string label;
  std::string title;
  LogicalSize size{800, 600};
  std::optional<LogicalSize> min_size;
  std::optional<LogicalPosition> position;
  bool center = false;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool focusable = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  // The page of the window's own view (declared windows only): a local page path ("index.html")
  // or an absolute URL. Empty: the window starts without a view.
  std::string url;
};

class Window {
 public:
  Window() = default;
  const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
  // Maps a hidden popup once out of sight, so that its views draw their first frame before its
  // first real show; it is unmapped again when they have, or after `bound`. Meanwhile the window
  // counts as hidden and keeps its place; a show() ends the warm-up with the window in its place.
  Result<void> warm_up(std::chrono::milliseconds bound) const;
  Result<void> unminimize() const;
  Result<void> maximize() const;
  Result<void> set_focus() const;
  Result<void> set_position(LogicalPosition position) const;
  Result<void> set_size(LogicalSize size) const;
  // Click-through: an empty input shape lets the pointer reach what lies below.
  Result<void> set_ignore_cursor_events(bool ignore) const;
  Result<double> scale_factor() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<bool> is_visible() const;
  Result<bool> is_maximized() const;
  Result<std::string> title() const;
  // The monitor that holds the window's centre; none when no monitor is found.
  Result<std::optional<Monitor>> current_monitor() const;
  // The X window id of the toplevel (tests and platform code).
  Result<unsigned long> native_id() const;

  Result<WebView> add_child(WebViewOptions options) const;
  // The application the window belongs to (empty once it has ended).
  App app() const;

 private:
  friend class App;
  friend struct AppImpl;
  Window(std::weak_ptr<AppImpl> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}
  std::weak_ptr<AppImpl> app_;
  std::string label_;
};

}  // namespace quillor::host
