#pragma once
// The window shell: an application handle with windows and web views by label, a state registry,
// an event bus to native listeners and to every page, the command bridge from pages, a tray and
// host plug-ins, on GTK 3 and WebKitGTK.
//
// Thread contract: `App`, `Window`, `WebView` and `MenuItem` are cheap handles that may be used
// from any thread. Operations that touch GTK or WebKit run on the main thread: from another
// thread they are posted there and, when they answer something, waited for. Handlers registered
// with the builder run on the main thread; page command calls for `invoke_handler` run on a worker
// of the runtime, one at a time in the order they arrived (a call that keeps its turn keeps the
// later ones waiting); native event listeners run on the thread that emits.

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
#include "host/events.hpp"
#include "host/page_provider.hpp"
#include "host/plugin.hpp"
#include "host/tray.hpp"
#include "host/types.hpp"
#include "host/web_view.hpp"
#include "host/window.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor::host {

struct AppImpl;
struct CommandCall;

// Answers whether it handled the call; a call that nobody handles is rejected with
// "Command {} not found".
using InvokeHandler = std::function<bool(CommandCall& call)>;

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

  // Calls `on_end` on the main thread once the view's `document` has ended: another document
  // committed in the view, its web process ended or the view went (at once when that happened
  // already).
  void when_document_ends(const std::string& webview_label, std::uint64_t document,
                          std::function<void()> on_end) const;
  // As above; a watch with a non-empty `key` replaces the view's earlier watch of that key (dropped
  // uncalled), so what restarts many times in one long-lived document keeps one watch.
  void when_document_ends(const std::string& webview_label, std::uint64_t document,
                          const std::string& key, std::function<void()> on_end) const;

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

// Every user of the shell sees the command call too.
#include "host/command_call.hpp"
