#pragma once
// Internal state of the shell. Members marked "main thread" are touched only there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/call_order.hpp"
#include "host/gobject_ptr.hpp"
#include "host/scheme_response.hpp"

namespace quillor::host {

struct AppImpl;

// The user data of a widget's signal handlers, owned by the widget: the shell reached weakly and
// the widget's record, cleared when the record goes while GTK takes the widget down.
template <class Record>
struct SignalTarget {
  std::weak_ptr<AppImpl> app;
  Record* rec = nullptr;
};

template <class Record>
SignalTarget<Record>* attach_signal_target(GObject* owner, std::weak_ptr<AppImpl> app,
                                           Record* rec) {
  auto* target = new SignalTarget<Record>{std::move(app), rec};
  g_object_set_data_full(owner, "quillor-shell-record", target,
                         [](gpointer p) { delete static_cast<SignalTarget<Record>*>(p); });
  return target;
}

struct WindowRecord;
struct ViewRecord;
using WindowTarget = SignalTarget<WindowRecord>;
using ViewTarget = SignalTarget<ViewRecord>;

struct WindowRecord {
  WindowTarget* target = nullptr;  // owned by the toplevel
  std::string label;
  GtkWidget* window = nullptr;   // toplevel, owned by GTK
  GtkWidget* overlay = nullptr;  // the GtkOverlay that stacks the views
  bool popup = false;
  bool transparent = false;
  bool ignore_cursor = false;
  // On a screen without a compositor, a transparent window's shape (window_shape.cpp): what its
  // views drew; none while it is blended.
  RegionPtr drawn_shape;
  gulong composited_handler = 0;
  PhysicalSize last_size;
  int last_scale = 0;
  std::vector<std::string> views;  // bottom first
  // While the window is mapped out of sight for its first frame: the run's token and where the
  // window belongs (logical units), which set_position changes and show restores.
  struct WarmUp {
    std::uint64_t token = 0;
    int x = 0;
    int y = 0;
  };
  std::optional<WarmUp> warm_up;
};

struct ViewRecord {
  ViewTarget* target = nullptr;  // owned by the view's widget
  std::string label;
  std::string window_label;
  WebKitWebView* view = nullptr;  // owned by its GtkOverlay
  bool local = false;
  bool auto_resize = false;
  LogicalPosition position;
  LogicalSize size;
  std::string committed_url;
  // Numbers the view's documents: raised by every commit and when the web process ends.
  std::uint64_t document = 0;
  NewWindowHandler on_new_window;
  bool hidden_until_loaded = false;
  bool concealed = false;   // kept below the views under it, out of sight
  std::string loading_url;  // the address of the load under way
  // The address of the last failed load, while the view shows nothing in its place.
  std::optional<std::string> failed_url;
  // In a transparent window on a screen without a compositor: what the page last drew (logical
  // units, the view's own coordinates) and the snapshot that learns it.
  RegionPtr drawn;
  bool snapshot_running = false;
  bool snapshot_wanted = false;
  guint snapshot_timer = 0;
  // How often the delay before the next snapshot has doubled: snapshots that find what was
  // drawn unchanged come ever more rarely, and a change brings them back to the shortest.
  unsigned snapshot_backoff = 0;
};

struct PageListener {
  std::string webview_label;
  std::uint64_t document = 0;  // the view's document that listened
  std::string event;
  std::int64_t callback = 0;
  std::uint64_t id = 0;
};

struct TrayRecord {
  std::string id;
  GObject* indicator = nullptr;  // AppIndicator, kept for the process
  GtkWidget* menu = nullptr;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  MenuHandler on_menu_event;
  std::string icon_path;
};

struct AppImpl : std::enable_shared_from_this<AppImpl> {
  // Configuration, fixed once built.
  std::shared_ptr<Runtime> runtime;
  std::vector<std::string> program_args;
  InvokeHandler invoke_handler;
  SetupHandler setup;
  WindowEventHandler window_event_handler;
  RunEventHandler run_event_handler;
  std::vector<std::shared_ptr<Plugin>> plugins;
  ShellContext context;
  WebKitWebContext* web_context = nullptr;
  // Page calls in arrival order, run on the runtime.
  std::shared_ptr<CallOrder> calls;

  // Main thread.
  std::map<std::string, std::unique_ptr<WindowRecord>> windows;
  std::map<std::string, std::unique_ptr<ViewRecord>> views;
  std::map<std::string, std::unique_ptr<TrayRecord>> trays;
  GMainLoop* loop = nullptr;
  struct DocumentWatch {
    std::string webview_label;
    std::uint64_t document = 0;
    std::string key;  // empty: never replaced
    std::function<void()> on_end;
  };
  std::vector<DocumentWatch> document_watches;

  // Any thread, under `mutex`.
  std::mutex mutex;
  std::map<std::type_index, std::shared_ptr<void>> state;
  struct NativeListener {
    std::string event;
    std::shared_ptr<EventHandler> handler;
  };
  std::map<std::uint64_t, NativeListener> native_listeners;
  std::vector<PageListener> page_listeners;

  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> exiting{false};
  int exit_code = 0;
  bool restart_requested = false;

  App handle() { return App(shared_from_this()); }
  Window window_handle(const std::string& label) { return Window(weak_from_this(), label); }
  WebView view_handle(const std::string& label) { return WebView(weak_from_this(), label); }

  WindowRecord* find_window(std::string_view label);
  ViewRecord* find_view(std::string_view label);
  ViewRecord* find_view(WebKitWebView* view);

  // Main thread.
  Result<Window> create_window(WindowOptions options);
  Result<WebView> add_view(WindowRecord& window, WebViewOptions options);
  // A view of a local page, whose web process the next local views share.
  WebKitWebView* first_local_view() const;
  void deliver_window_event(WindowRecord& window, const WindowEvent& event);
  // Maps a hidden popup out of sight until its views have drawn a frame (window_warm_up.cpp).
  Result<void> warm_up(WindowRecord& window, std::chrono::milliseconds bound);
  void deliver_run_event(const RunEvent& event);
  void drop_page_listeners(const std::string& webview_label);
  // A view's document ended (another committed, its web process ended, the view went): its
  // listeners and the watches of every earlier document of the view end with it.
  void end_document(ViewRecord& view);
  void deliver_page_event(const PageListener& listener, const std::string& event,
                          const std::string& payload);
  void request_exit(int code, bool restart);

  // Page command calls (command_scheme.cpp, local_page_scheme.cpp) and the event bus
  // (event_bus.cpp).
  void handle_ipc_request(WebKitURISchemeRequest* request, SchemeResponder& responder);
  void handle_local_request(WebKitURISchemeRequest* request, SchemeResponder& responder);
  bool handle_shell_command(CommandCall& call);
  bool handle_event_command(CommandCall& call, std::string_view name);
  bool handle_window_command(CommandCall& call, std::string_view name);
  void emit_impl(const std::optional<std::string>& only_view, const std::string& event,
                 const std::string& payload_json);
};

// Where a window belongs, in logical units: during a warm-up, the place it goes back to.
std::pair<int, int> placed_position(const WindowRecord& window);
// Moves a window to a logical position; a popup's X window moves at once, as nobody manages it.
void move_window(WindowRecord& window, int x, int y);
// Ends a warm-up under way for a show: the window goes back where it belongs, still mapped.
void end_warm_up(WindowRecord& window);

// A transparent window keeps the shape of what its views draw while the screen has no
// compositor, and none while it has one (window_shape.cpp).
void follow_drawn_shape(AppImpl& impl, WindowRecord& window);
void forget_drawn_shape(WindowRecord& window);
// Called for each view of such a window, and when the view goes.
void shape_by_drawing(ViewRecord& view);
void stop_shape_snapshots(ViewRecord& view);

// No page writes a file: every download of the web context is cancelled at its start and logged.
void refuse_downloads(WebKitWebContext* context);
// Ignores a response the view cannot show (it would become a download) and logs it with `where`;
// answers whether the decision was taken.
bool refuse_unshown_response(WebKitPolicyDecision* decision, const std::string& where);

// The window for what `opener` asks to open in a new one (its "create" signal), or null when
// `handler` keeps it out (it may send the address elsewhere) or it names the shell's own schemes.
// The one place a view's new windows are decided.
GtkWidget* create_if_allowed(WebKitWebView* opener, WebKitNavigationAction* nav,
                             const NewWindowHandler& handler);
// A window of its own for a page that `opener` opens (opened_window.cpp): the view to hand back
// from the opener's "create" signal; it shows once its page is ready. Its own new windows follow
// `on_new_window` too.
GtkWidget* open_page_window(WebKitWebView* opener, const NewWindowHandler& on_new_window);

// Runs a GTK callback body; a fatal error on the main thread ends the process with 101.
void main_guarded(const std::function<void()>& body);

// The one shell of the process, for the scheme handlers: schemes are registered once per
// process on the default web context, so they cannot carry a shell as user data.
std::shared_ptr<AppImpl> current_app();

}  // namespace quillor::host
