#pragma once
// The window shell: an application handle with windows and web views by label, a state registry,
// an event bus to native listeners and to every page, the command bridge from pages, a tray and
// host plug-ins, on GTK 3 and WebKitGTK.
//
// Thread contract: `App`, `Window`, `WebView` and `MenuItem` are cheap handles that may be used
// from any thread. Operations that touch GTK or WebKit run on the main thread: from another
// thread they are posted there and, when they answer something, waited for. Handlers registered
// with the builder run on the main thread; page command calls for `invoke_handler` run on a worker
// of the runtime; native event listeners run on the thread that emits.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "host/authority.hpp"
#include "host/page_provider.hpp"
#include "host/types.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor::host {

struct AppImpl;
class App;

// ----- windows and views ---------------------------------------------------------------------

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

// New-window requests of a view (links with a target, window.open): answer true to let the view
// open the URL itself (it is loaded in the same view), false to open nothing.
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
};

class WebView;

class Window {
 public:
  Window() = default;
  const std::string& label() const { return label_; }

  Result<void> show() const;
  Result<void> hide() const;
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

// ----- events --------------------------------------------------------------------------------

enum class WindowEventKind {
  resized,
  moved,
  close_requested,
  destroyed,
  focused,
  scale_factor_changed,
};

// Shared between the shell and a close handler: a handler may keep the window open.
struct CloseRequest {
  bool prevented = false;
  void prevent_close() { prevented = true; }
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::resized;
  PhysicalSize size;      // resized
  bool focused = false;   // focused
  double scale_factor = 1;  // scale_factor_changed
  std::shared_ptr<CloseRequest> close;  // close_requested
};

enum class RunEventKind { ready, exit_requested, exit, window_event, reopen };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::optional<int> exit_code;  // exit_requested: the requested code, none for a user's quit
  std::string label;             // window_event
  WindowEvent window_event;
};

// One event of the bus. The payload is JSON text.
struct Event {
  std::string name;
  std::uint64_t id = 0;
  std::string payload;
};
using EventHandler = std::function<void(const Event&)>;

// ----- command calls from pages --------------------------------------------------------------

// Answers one page call exactly once; later answers are ignored. An unanswered call is rejected
// when its last handle goes. Thread-safe.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json_body)>;
  Reply() = default;
  static Reply make(Sink sink);
  void resolve(const OrderedJson& value) const;
  void resolve(const Json& value) const;
  // Answers JSON text that the caller has written already (it must be valid JSON).
  void resolve_json_text(std::string json_text) const;
  void reject(const std::string& error_text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct CommandCall;

// Answers whether it handled the call; a call that nobody handles is rejected with
// "Command {} not found".
using InvokeHandler = std::function<bool(CommandCall& call)>;

// ----- tray ----------------------------------------------------------------------------------

struct MenuItemSpec {
  std::string id;
  std::string text;
};

class MenuItem {
 public:
  MenuItem() = default;
  const std::string& id() const { return id_; }
  Result<void> set_text(const std::string& text) const;
  Result<std::string> text() const;

 private:
  friend struct AppImpl;
  friend class App;
  MenuItem(std::weak_ptr<AppImpl> app, std::string tray, std::string id)
      : app_(std::move(app)), tray_(std::move(tray)), id_(std::move(id)) {}
  std::weak_ptr<AppImpl> app_;
  std::string tray_;
  std::string id_;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<IconImage> icon;
  std::vector<MenuItemSpec> items;
  MenuHandler on_menu_event;
};

// ----- plug-ins ------------------------------------------------------------------------------

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // While the application is built, in registration order, before the event loop runs.
  virtual Result<void> initialize(App& app) = 0;
  // The loop has ended; release what the plug-in holds (sockets, grabs).
  virtual void shutdown() {}
  // "plugin:<name>|<command>" calls that passed the authority (main thread). False: not handled.
  virtual bool handle_command(CommandCall& /*call*/) { return false; }
};

// ----- the application -----------------------------------------------------------------------

using SetupHandler = std::function<Result<void>(App& app)>;
using WindowEventHandler = std::function<void(const Window& window, const WindowEvent& event)>;
using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;

// What the application context hands the shell when the application is built.
struct ShellContext {
  std::vector<WindowOptions> declared_windows;
  std::shared_ptr<const CommandAuthority> authority;
  std::shared_ptr<const PageProvider> pages;
  std::optional<IconImage> default_icon;
  std::string identifier;
  std::string version;  // the program's version text
  // Settings of the host plug-ins by plug-in name ("deep-link", "updater").
  std::map<std::string, Json> plugin_settings;
};

class App {
 public:
  App() = default;

  std::optional<Window> window(std::string_view label) const;
  std::optional<WebView> webview(std::string_view label) const;
  std::vector<std::string> window_labels() const;
  Result<Window> create_window(WindowOptions options) const;

  // State registry: one value per type, for the life of the process.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // Event bus: native listeners and every page that listens.
  std::uint64_t listen(std::string event, EventHandler handler) const;
  void unlisten(std::uint64_t id) const;
  void emit(const std::string& event, const OrderedJson& payload) const;
  void emit_to(const std::string& webview_label, const std::string& event,
               const OrderedJson& payload) const;

  // Builds the menu and the status icon; answers the menu's items in order.
  Result<std::vector<MenuItem>> create_tray(TrayOptions options) const;
  // Test and automation access to a tray's menu: its items in order, and activating one as the
  // user would.
  std::vector<MenuItemSpec> tray_items(std::string_view tray_id) const;
  Result<void> activate_tray_item(std::string_view tray_id, std::string_view item_id) const;

  template <class P>
  std::shared_ptr<P> plugin() const {
    for (auto& p : plugins()) {
      if (auto typed = std::dynamic_pointer_cast<P>(p)) return typed;
    }
    return nullptr;
  }

  Runtime& runtime() const;
  const std::vector<std::string>& args() const;
  const std::string& identifier() const;
  const std::string& version() const;
  // The settings value of a host plug-in; null when it has none.
  Json plugin_settings(std::string_view plugin) const;
  std::optional<IconImage> default_window_icon() const;

  // Ends the event loop; the process then exits with `code`.
  void exit(int code) const;
  // Ends the event loop and starts the program again with the same arguments.
  void restart() const;

  // Runs the event loop on the main thread: creates the declared windows, runs setup, delivers
  // the ready event, then every run event until exit. Returns the exit code (not on restart).
  int run(RunEventHandler on_run_event);

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class AppBuilder;
  friend struct AppImpl;
  friend class Window;
  friend class WebView;
  explicit App(std::shared_ptr<AppImpl> impl) : impl_(std::move(impl)) {}
  void manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  const std::vector<std::shared_ptr<Plugin>>& plugins() const;
  std::shared_ptr<AppImpl> impl_;
};

// One page call as native sees it: the command key as sent, its arguments (a JSON object), the
// calling view and the reply through which it is answered.
struct CommandCall {
  std::string command;
  OrderedJson args = OrderedJson::object();
  WebView webview;
  App app;
  Reply reply;
};

class AppBuilder {
 public:
  AppBuilder();
  AppBuilder& plugin(std::shared_ptr<Plugin> plugin);
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& runtime(std::shared_ptr<Runtime> runtime);
  AppBuilder& args(std::vector<std::string> args);

  // Initialises GTK on the calling thread (which becomes the main thread), registers the page
  // schemes and initialises the plug-ins in order. Needs a display.
  Result<App> build(ShellContext context);

 private:
  std::shared_ptr<AppImpl> impl_;
};

// Lets tests and the main loop's callers run pending main-thread work until `done` holds or the
// deadline passes. Answers whether `done` held.
bool pump_main_until(const std::function<bool()>& done, std::chrono::milliseconds deadline);

}  // namespace quillor::host
