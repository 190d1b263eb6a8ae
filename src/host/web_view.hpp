#pragma once
// A web view of the shell, by label: a local page or a remote one, placed in its window.
//
// Thread contract: a cheap handle usable from any thread; operations run on the main thread
// (posted there and waited for from another thread).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/types.hpp"
#include "runtime/result.hpp"

namespace quillor::host {

class App;
struct AppImpl;

// New-window requests of a view (links with a target, window.open): answer true to open the URL
// in a window of its own (outside the shell's windows: its page calls no command), false to open
// nothing. The view that asked keeps its page either way.
using NewWindowHandler = std::function<bool(const std::string& url)>;

struct WebViewOptions {
  std::string label;
  // A local page path ("index.html", "assets/x") or an absolute URL.
  std::string url;
  LogicalPosition position{0, 0};
  LogicalSize size{800, 600};
  // Follows the window's size (otherwise the owner keeps it placed).
  bool auto_resize = false;
  // Script run in the top frame at document start of every page load (remote views).
  std::optional<std::string> init_script;
  NewWindowHandler on_new_window;
  bool transparent = false;
  // Kept out of sight (below the other views of its window, which show instead) until a page of
  // its own has been committed, and again after a failed load (no error page is shown); a reload
  // then retries the address that failed.
  bool hidden_until_loaded = false;
  // Accelerated compositing costs a web process tens of megabytes; an opaque page that draws
  // nothing demanding does without it. Transparent views always keep it: without it each update
  // is laid over the old picture, so clear areas keep what was drawn there before.
  bool accelerated = true;
};

class WebView {
 public:
  WebView() = default;
  const std::string& label() const { return label_; }

  // The URL of the page the view has committed to (not a provisional load).
  Result<std::string> url() const;
  Result<void> navigate(const std::string& url) const;
  Result<void> reload() const;
  Result<void> set_position(LogicalPosition position) const;
  Result<void> set_size(LogicalSize size) const;
  Result<void> set_focus() const;
  // Runs a script in the view's top frame; the outcome is not reported.
  Result<void> eval(const std::string& script) const;
  Result<std::string> window_label() const;
  // Where the view is laid out in its window (logical units), once the window is laid out.
  Result<std::pair<LogicalPosition, LogicalSize>> bounds() const;
  App app() const;

 private:
  friend class App;
  friend struct AppImpl;
  WebView(std::weak_ptr<AppImpl> app, std::string label)
      : app_(std::move(app)), label_(std::move(label)) {}
  std::weak_ptr<AppImpl> app_;
  std::string label_;
};

}  // namespace quillor::host
