// The window shell under a real X server: windows and views by label, page command calls and
// their permission decisions, events into pages, the overlay popup and the tray menu.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/main_thread.hpp"
#include "runtime/log.hpp"
#include "webapp_server.hpp"

// X11 last: its macros (None, Bool, True) clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

namespace quillor::host {
namespace {

using namespace std::chrono_literals;

// Grants "echo" to local pages of "main"/"overlay" and to the view "quillor" on the app origin;
// "record" (the pages' way to report back) to every caller.
class FakeAuthority : public CommandAuthority {
 public:
  std::string app_origin;
  bool allows(std::string_view key, const CallSource& s) const override {
    if (key == "record") return true;
    const bool shell = key == "echo" || key == "hold" || key == "plugin:event|listen" ||
                       key == "plugin:event|unlisten" || key == "plugin:window|hide";
    if (!shell) return false;
    if (s.local_page) return s.window_label == "main" || s.window_label == "overlay";
    return s.webview_label == "quillor" && s.page_url.rfind(app_origin + "/", 0) == 0;
  }
};

class FakePages : public PageProvider {
 public:
  PageResponse answer(std::string_view uri) const override {
    PageResponse r;
    r.content_type = "text/html";
    if (uri.find("reload") != std::string_view::npos)
      r.body = reload_answers++ == 0 ? reload_first : reload_again;
    else
      r.body = uri.find("blank") != std::string_view::npos ? "<!doctype html><body></body>" : page;
    return r;
  }
  std::string page;
  // The page at "reload.html": its first load, and every load after it.
  std::string reload_first;
  std::string reload_again;
  mutable std::atomic<int> reload_answers{0};
};

struct Shared {
  std::mutex mutex;
  // The turn of the last "hold" call, which keeps every later call waiting while it is held.
  std::shared_ptr<void> held_turn;
  std::uint64_t held_document = 0;
  std::vector<OrderedJson> records;
  std::vector<OrderedJson> echoes;
  std::vector<std::string> echo_views;
  std::vector<std::uint64_t> echo_documents;
};

Shared& shared() {
  static Shared s;
  return s;
}

// A local page and a remote page both report through "record".
const char* kLocalPage = R"(<!doctype html><html><body><script>
const host = window.__QUILLOR_HOST__;
const record = (what) => host.invoke("record", what);
host.listen("test://ping", (e) => record({kind: "event", label: host.label, event: e.event, payload: e.payload}))
  .then((id) => host.invoke("echo", {label: host.label, listenerId: id}))
  .then((answer) => record({kind: "answer", label: host.label, answer}), (err) => record({kind: "error", label: host.label, err}));
</script></body></html>)";

// Builds the page for the app origin. Its script asks for "echo" only after its listen call has
// resolved, so an "answer" record labelled "web" also means that its event listener is in place.
// The frame is optional and comes from the origin passed in, which makes its calls cross-origin.
std::string remote_page(bool frame_from_other, const std::string& other_origin) {
  std::string html = R"(<!doctype html><html><body><script>
const host = window.__QUILLOR_HOST__;
const record = (what) => host.invoke("record", what);
window.addEventListener("message", (m) => record({kind: "frame", text: m.data}));
host.listen("test://ping", (e) => record({kind: "event", label: "web", payload: e.payload}))
  .then(() => host.invoke("echo", {label: "web"}))
  .then((answer) => record({kind: "answer", label: "web", answer}), (err) => record({kind: "error", label: "web", err}));
fetch("quillor-local://localhost/").then((r) => record({kind: "local-fetch", status: r.status}),
                                        () => record({kind: "local-fetch", status: "failed"}));
fetch("quillor-ipc://localhost/echo", {method: "POST", mode: "no-cors", body: "{\"marker\":\"no-cors\"}"}).catch(() => {});
</script>)";
  if (frame_from_other) html += "<iframe src=\"" + other_origin + "/frame.html\"></iframe>";
  html += "</body></html>";
  return html;
}

// A cross-origin frame calls the command scheme directly and reports what it got to its parent.
const char* kFramePage = R"(<!doctype html><html><body><script>
fetch("quillor-ipc://localhost/echo", {method: "POST", headers: {"Content-Type": "application/json"}, body: "{\"label\":\"frame\"}"})
  .then((r) => r.text().then((t) => window.parent.postMessage(r.status + " " + t, "*")),
        (e) => window.parent.postMessage("failed " + e, "*"));
</script></body></html>)";

// An other-origin page shown in the web-app view, calling with the injected object.
const char* kForeignPage = R"(<!doctype html><html><body><script>
const host = window.__QUILLOR_HOST__;
host.invoke("echo", {label: "foreign"}).then((answer) => host.invoke("record", {kind: "answer", label: "foreign", answer}),
  (err) => host.invoke("record", {kind: "error", label: "foreign", err}));
</script></body></html>)";

// Holds the calls after it, then listens: the listen waits behind the hold while the view reloads.
const char* kReloadFirst = R"(<!doctype html><html><body><script>
const host = window.__QUILLOR_HOST__;
host.invoke("hold", {});
host.listen("test://a", (e) => host.invoke("record", {kind: "stale", event: e.event, payload: e.payload}));
</script></body></html>)";

// The document after the reload listens to another event; its callbacks are numbered from 1
// again, as the first document's were.
const char* kReloadAgain = R"(<!doctype html><html><body><script>
const host = window.__QUILLOR_HOST__;
host.listen("test://b", (e) => host.invoke("record", {kind: "reloaded-event", event: e.event, payload: e.payload}))
  .then(() => host.invoke("record", {kind: "reloaded-listening"}));
</script></body></html>)";

// Holds the one App of the program. The framework runs SetUp once before the first test, so
// windows, views and recorded events carry over from one test to the next.
class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  App app;
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  std::shared_ptr<FakePages> pages = std::make_shared<FakePages>();
  // Two servers give two origins: this one stands for the app's own site, and the other serves the
  // pages that must be refused.
  std::unique_ptr<testing::WebAppServer> web;
  std::unique_ptr<testing::WebAppServer> other;
  // Appended in order of arrival for all windows and never cleared. Tests therefore search it for
  // a label and kind instead of looking at the last entry.
  std::vector<std::pair<std::string, WindowEventKind>> window_events;
};

// Set by main before the tests run. The test framework owns the object, so nothing here deletes
// it.
ShellEnvironment* env = nullptr;

void ShellEnvironment::SetUp() {
  web = std::make_unique<testing::WebAppServer>();
  other = std::make_unique<testing::WebAppServer>();
  authority->app_origin = web->origin();
  pages->page = kLocalPage;
  pages->reload_first = kReloadFirst;
  pages->reload_again = kReloadAgain;
  web->set_html("/app.html", remote_page(true, other->origin()));
  other->set_html("/frame.html", kFramePage);
  other->set_html("/foreign.html", kForeignPage);

  AppBuilder builder;
  builder.invoke_handler([](CommandCall& call) {
    auto& s = shared();
    if (call.command == "record") {
      std::lock_guard lock(s.mutex);
      s.records.push_back(call.args);
      call.reply.resolve(OrderedJson());
      return true;
    }
    if (call.command == "hold") {
      std::lock_guard lock(s.mutex);
      s.held_turn = call.turn;
      s.held_document = call.document;
      call.reply.resolve(OrderedJson());
      return true;
    }
    if (call.command == "echo") {
      {
        std::lock_guard lock(s.mutex);
        s.echoes.push_back(call.args);
        s.echo_views.push_back(call.webview.label());
        s.echo_documents.push_back(call.document);
      }
      call.reply.resolve(OrderedJson{{"echo", call.args}, {"view", call.webview.label()}});
      return true;
    }
    return false;
  });
  builder.on_window_event([this](const Window& w, const WindowEvent& e) {
    window_events.emplace_back(w.label(), e.kind);
    if (e.kind == WindowEventKind::close_requested && w.label() == "main") {
      e.close->prevent_close();
      (void)w.hide();
    }
  });
  ShellContext ctx;
  ctx.authority = authority;
  ctx.pages = pages;
  ctx.identifier = "com.quillor.dictate.test";
  auto built = builder.build(ctx);
  ASSERT_TRUE(built.ok()) << built.error().chain();
  app = *built;
}

// Copies the matches under the lock, so callers can read them while the handler goes on appending.
// An empty label matches every record, which is how the "frame" and "local-fetch" reports, having
// no label, are found. Each record must be a JSON object, because value() throws on anything else.
std::vector<OrderedJson> records_where(const std::string& kind, const std::string& label = "") {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  std::vector<OrderedJson> out;
  for (auto& r : s.records) {
    if (r.value("kind", "") != kind) continue;
    if (!label.empty() && r.value("label", "") != label) continue;
    out.push_back(r);
  }
  return out;
}

// Waits by running the main loop instead of sleeping, since page loads, replies and window events
// are delivered through it. The bound is 20 seconds, and callers check the result to notice a
// time-out.
bool wait_for(const std::function<bool()>& done) {
  return pump_main_until(done, 20s);
}

class ShellTest : public ::testing::Test {
 protected:
  App& app() { return env->app; }

  Window main_window() {
    // Reuses the window if an earlier test made it, so each test works alone as well as after the
    // others.
    if (auto w = app().window("main")) return *w;
    WindowOptions options;
    options.label = "main";
    options.title = "Quillor";
    options.size = {1280, 860};
    options.min_size = LogicalSize{1024, 700};
    // Created hidden, so a test can add its views before it calls show().
    options.visible = false;
    auto w = app().create_window(options);
    // An EXPECT, because an ASSERT returns without a value and cannot be used in a function that
    // returns a Window.
    EXPECT_TRUE(w.ok());
    return *w;
  }
};

// One run through both kinds of view: each page listens, calls "echo" and reports the answer, then
// an event goes to both. After that come the callers that must be refused: the frame, the local
// fetch, the no-cors post and the foreign page.
TEST_F(ShellTest, LocalAndRemoteViewsCallCommandsAndReceiveEvents) {
  Window window = main_window();
  WebViewOptions local;
  local.label = "main";
  // Served by FakePages, which returns the local test page because the URI has no "blank" in it.
  local.url = "index.html";
  local.auto_resize = true;
  ASSERT_TRUE(window.add_child(local).ok());

  WebViewOptions remote;
  // The only view label for which the authority accepts a remote page. The page reports itself as
  // "web", so the two names can be told apart below.
  remote.label = "quillor";
  remote.url = env->web->origin() + "/app.html";
  // Each listen call takes the next number as its handler id and keeps the function under it; the
  // event entry point looks the number up and parses the message. A failed call throws the parsed
  // JSON body, so a refusal reaches the page as a plain string.
  remote.init_script = R"((() => {
    // The test's stand-in for a bridge script: the same command scheme and event entry point.
    const callbacks = new Map(); let next = 1;
    const invoke = (c, a) => fetch("quillor-ipc://localhost/" + encodeURIComponent(c), {method: "POST",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify(a ?? {})})
      .then(async (r) => { const t = await r.text(); const v = t ? JSON.parse(t) : null; if (r.ok) return v; throw v; });
    Object.defineProperty(window, "__QUILLOR_IPC_EVENT__", {value: (cb, m) => { const h = callbacks.get(cb); if (h) h(JSON.parse(m)); }});
    const listen = (e, h) => { const cb = next++; callbacks.set(cb, h); return invoke("plugin:event|listen", {event: e, handler: cb}); };
    Object.defineProperty(window, "__QUILLOR_HOST__", {value: Object.freeze({label: "quillor", invoke, listen})});
  })();)";
  remote.size = {1280, 860};
  ASSERT_TRUE(window.add_child(remote).ok());
  ASSERT_TRUE(window.show().ok());

  // Both pages call "echo" after listening, so once both answers are in, both listeners exist. An
  // event emitted earlier could pass before a page listens.
  ASSERT_TRUE(wait_for([] {
    return !records_where("answer", "main").empty() && !records_where("answer", "web").empty();
  }));
  // Plain auto takes a copy. A reference would dangle, because the vector that records_where
  // returns is gone after this statement.
  const auto local_answer = records_where("answer", "main").front();
  EXPECT_EQ(local_answer["answer"]["view"], "main");
  EXPECT_EQ(local_answer["answer"]["echo"]["label"], "main");
  // The page called itself "web" in its arguments, yet the host names the view "quillor": the
  // label comes from the view and not from the request.
  EXPECT_EQ(records_where("answer", "web").front()["answer"]["view"], "quillor");

  // Every listening page receives the event, with the payload as sent.
  app().emit("test://ping", OrderedJson{{"n", 1}, {"text", "\"</script>'\u00e5"}});
  ASSERT_TRUE(wait_for([] {
    return !records_where("event", "main").empty() && !records_where("event", "web").empty();
  }));
  // The text holds a double quote, a closing script tag, an apostrophe and a letter outside ASCII.
  // Each of them could break an event that was pasted unescaped into script source, so equality
  // shows that the escaping holds.
  EXPECT_EQ(records_where("event", "main").front()["payload"]["text"], "\"</script>'\u00e5");
  EXPECT_EQ(records_where("event", "main").front()["event"], "test://ping");
  EXPECT_EQ(records_where("event", "web").front()["payload"]["n"], 1);

  // A cross-origin frame inside the app's page is refused, whatever it asks for.
  ASSERT_TRUE(wait_for([] { return !records_where("frame").empty(); }));
  // The frame reports status, a space and the raw body. The body is a JSON string, hence the
  // quotes around the message; the foreign page further down sees it without them because its
  // script parses the body first.
  EXPECT_EQ(records_where("frame").front()["text"], "403 \"Command echo not allowed by ACL\"")
      << records_where("frame").front().dump();

  // The remote page cannot read local pages.
  ASSERT_TRUE(wait_for([] { return !records_where("local-fetch").empty(); }));
  // Both outcomes of a refusal pass: a status other than 200, or the text "failed" when the fetch
  // itself is rejected.
  EXPECT_NE(records_where("local-fetch").front()["status"], 200);

  // A no-cors post carries no Origin and never reaches the handler.
  {
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // Ordinary echoes have no marker and read as an empty string, so only the no-cors body could
    // make this fail.
    for (auto& e : s.echoes) EXPECT_NE(e.value("marker", ""), "no-cors");
  }

  // A page of another origin in the web-app view is refused.
  auto view = app().webview("quillor");
  ASSERT_TRUE(view.has_value());
  // The view keeps its label "quillor", so only the page URL now tells it from the app's page.
  // "record" is open to every caller, which lets the refused page still report its error.
  ASSERT_TRUE(view->navigate(env->other->origin() + "/foreign.html").ok());
  ASSERT_TRUE(wait_for([] { return !records_where("error", "foreign").empty(); }));
  EXPECT_EQ(records_where("error", "foreign").front()["err"], "Command echo not allowed by ACL");
  auto url = view->url();
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, env->other->origin() + "/foreign.html");

  // Views never enter the shell's own schemes by navigation.
  EXPECT_FALSE(view->navigate("quillor-local://localhost/").ok());
  // The reverse direction: the view that shows local pages may not leave for a web page, even one
  // on the app's own origin.
  auto local_view = app().webview("main");
  ASSERT_TRUE(local_view.has_value());
  EXPECT_FALSE(local_view->navigate(env->web->origin() + "/app.html").ok());
}

// A listen sent by a document that a reload has replaced before the call was handled is refused:
// it would serve the new document under a callback number that names another of its handlers.
TEST_F(ShellTest, AListenSentBeforeAReloadNeverServesTheNewDocument) {
  Window window = main_window();
  WebViewOptions options;
  options.label = "reloading";
  options.url = "reload.html";
  options.size = {400, 300};
  ASSERT_TRUE(window.add_child(options).ok());
  auto& s = shared();
  auto held = [&s] {
    std::lock_guard lock(s.mutex);
    return s.held_turn != nullptr;
  };
  ASSERT_TRUE(wait_for(held));
  std::uint64_t first_document = 0;
  {
    std::lock_guard lock(s.mutex);
    first_document = s.held_document;
  }
  bool first_ended = false;
  app().when_document_ends("reloading", first_document, [&] { first_ended = true; });
  auto view = app().webview("reloading");
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->reload().ok());
  ASSERT_TRUE(wait_for([&] { return first_ended; })) << "the reload did not commit";
  {
    std::lock_guard lock(s.mutex);
    s.held_turn.reset();
  }
  ASSERT_TRUE(wait_for([] { return !records_where("reloaded-listening").empty(); }));

  app().emit("test://a", OrderedJson("payload of a"));
  app().emit("test://b", OrderedJson("payload of b"));
  ASSERT_TRUE(wait_for([] { return !records_where("reloaded-event").empty(); }));
  for (const auto& r : records_where("reloaded-event")) {
    EXPECT_EQ(r["event"], "test://b") << r.dump();
    EXPECT_EQ(r["payload"], "payload of b") << r.dump();
  }
  EXPECT_TRUE(records_where("stale").empty());
}

// Every web view under `widget`.
void collect_web_views(GtkWidget* widget, std::vector<WebKitWebView*>& out) {
  if (WEBKIT_IS_WEB_VIEW(widget)) {
    out.push_back(WEBKIT_WEB_VIEW(widget));
    return;
  }
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c; c = c->next) collect_web_views(GTK_WIDGET(c->data), out);
  g_list_free(children);
}

// What belongs to a document (a microphone preview) learns when it ends: here, when its web
// process goes; a watch set after that ends at once.
TEST_F(ShellTest, ADocumentEndsWithItsWebProcess) {
  Window window = main_window();
  WebViewOptions options;
  options.label = "main";
  options.url = "index.html";
  ASSERT_TRUE(window.add_child(options).ok());
  auto& s = shared();
  std::uint64_t document = 0;
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(s.mutex);
    if (s.echo_documents.empty()) return false;
    document = s.echo_documents.back();
    return true;
  }));
  bool ended = false;
  app().when_document_ends("main", document, [&] { ended = true; });
  // A keyed watch replaces the earlier one of its key: only the latest is called.
  bool replaced = false;
  bool replacing = false;
  app().when_document_ends("main", document, "preview", [&] { replaced = true; });
  app().when_document_ends("main", document, "preview", [&] { replacing = true; });
  // A watch of an earlier document ends at once; set after the first, it is handled after it.
  bool earlier_ended = false;
  app().when_document_ends("main", document - 1, [&] { earlier_ended = true; });
  ASSERT_TRUE(wait_for([&] { return earlier_ended; }));
  EXPECT_FALSE(ended) << "the document still runs";

  std::vector<WebKitWebView*> views;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* t = toplevels; t; t = t->next) collect_web_views(GTK_WIDGET(t->data), views);
  g_list_free(toplevels);
  ASSERT_FALSE(views.empty());
  for (auto* view : views) webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(wait_for([&] { return ended; }));
  EXPECT_TRUE(replacing);
  EXPECT_FALSE(replaced) << "a replaced watch is dropped uncalled";

  bool late = false;
  app().when_document_ends("main", document, [&] { late = true; });
  EXPECT_TRUE(wait_for([&] { return late; }));
}

// Sends the window the event a window manager's close button would cause. The handler from SetUp
// must then keep the window registered and only hide it.
TEST_F(ShellTest, CloseRequestCanBeTurnedIntoHide) {
  Window window = main_window();
  ASSERT_TRUE(window.show().ok());
  ASSERT_TRUE(wait_for([&] { return window.is_visible().value_or(false); }));
  GtkWidget* toplevel = nullptr;
  for (GList* l = gtk_window_list_toplevels(); l; l = l->next) {
    // Compares the whole title, so "Quillor Overlay" is not picked up, and g_strcmp0 copes with a
    // window that has no title.
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Quillor") == 0)
      toplevel = GTK_WIDGET(l->data);
  }
  ASSERT_NE(toplevel, nullptr);
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops a reference to the event's window. The extra reference taken here
  // balances that; without it the toplevel would lose one it still needs.
  ev->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(toplevel)));
  // Dispatches the event before it returns, so the checks below need no waiting.
  gtk_main_do_event(ev);
  gdk_event_free(ev);
  EXPECT_TRUE(app().window("main").has_value());
  // The fallback is the failing answer: a query that returns an error counts as visible here, and
  // as not visible where visibility is awaited.
  EXPECT_FALSE(window.is_visible().value_or(true));
  bool saw_close = false;
  for (auto& [label, kind] : env->window_events)
    saw_close = saw_close || (label == "main" && kind == WindowEventKind::close_requested);
  EXPECT_TRUE(saw_close);
}

TEST_F(ShellTest, ViewsFollowTheirLayout) {
  Window window = main_window();
  ASSERT_TRUE(window.show().ok());
  // Differs from the initial 1280 by 860 in both directions and lies above the minimum of 1024 by
  // 700, so neither the old size nor the limit can produce the expected result. The change takes
  // effect through the X server, hence the wait.
  ASSERT_TRUE(window.set_size({1500, 900}).ok());
  ASSERT_TRUE(wait_for([&] {
    auto s = window.inner_size();
    return s && s->width == 1500 && s->height == 900;
  }));
  auto scale = window.scale_factor();
  ASSERT_TRUE(scale.ok());
  // At scale 1.0 logical and physical pixels coincide, so 1500 by 900 is the right size in either
  // unit.
  EXPECT_EQ(*scale, 1.0);
  bool resized = false;
  for (auto& [label, kind] : env->window_events)
    resized = resized || (label == "main" && kind == WindowEventKind::resized);
  EXPECT_TRUE(resized);
}

// Click-through: a click on the overlay reaches the window below it.
TEST_F(ShellTest, OverlayPopupIsClickThroughAndNeverFocused) {
  // A plain GTK window outside the app, there only to receive the click. It counts presses through
  // a pointer to the local counter, since a lambda used as a C callback cannot capture.
  GtkWidget* below = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(below), 400, 200);
  gtk_window_move(GTK_WINDOW(below), 100, 100);
  int clicks = 0;
  gtk_widget_add_events(below, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(below, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     ++*static_cast<int*>(data);
                     return TRUE;
                   }),
                   &clicks);
  gtk_widget_show_all(below);

  WindowOptions options;
  options.label = "overlay";
  options.title = "Quillor Overlay";
  options.size = {360, 64};
  options.decorations = false;
  options.focusable = false;
  options.focus = false;
  options.transparent = true;
  options.always_on_top = true;
  options.skip_taskbar = true;
  options.resizable = false;
  options.visible = false;
  options.url = "blank.html";
  auto overlay = app().create_window(options);
  ASSERT_TRUE(overlay.ok()) << overlay.error().chain();
  EXPECT_FALSE(overlay->is_visible().value_or(true));
  // Waits until the window is mapped and has left the origin. Its position is read just below to
  // place the overlay, and a value taken before placement would put the overlay somewhere else.
  ASSERT_TRUE(wait_for([&] {
    int x = 0;
    int y = 0;
    if (!gtk_widget_get_mapped(below)) return false;
    gdk_window_get_origin(gtk_widget_get_window(below), &x, &y);
    return x > 0 && y > 0;
  }));
  // Put the overlay over the window below, wherever the window manager placed that.
  int bx = 0;
  int by = 0;
  gdk_window_get_origin(gtk_widget_get_window(below), &bx, &by);
  // With this offset the 360 by 64 overlay ends at 380 and 84 inside the 400 by 200 window, so
  // every point of the overlay has the other window beneath it.
  ASSERT_TRUE(
      overlay->set_position({static_cast<double>(bx + 20), static_cast<double>(by + 20)}).ok());
  ASSERT_TRUE(overlay->set_ignore_cursor_events(true).ok());
  ASSERT_TRUE(overlay->show().ok());
  ASSERT_TRUE(wait_for([&] { return overlay->is_visible().value_or(false); }));

  // A separate connection, so the attributes and the input shape come from the X server itself and
  // not from what GDK remembers.
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  auto xid = overlay->native_id();
  ASSERT_TRUE(xid.ok());
  XWindowAttributes attrs;
  ASSERT_TRUE(XGetWindowAttributes(dpy, *xid, &attrs));
  EXPECT_TRUE(attrs.override_redirect) << "a managed frame would swallow clicks";
  EXPECT_EQ(attrs.depth, 32) << "transparency needs the RGBA visual";
  // Starts at -1 so that a count nobody filled in cannot pass for an empty shape.
  int count = -1;
  int ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, *xid, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  EXPECT_EQ(count, 0) << "an empty input shape lets clicks through";
  XSync(dpy, 0);

  // The target is 80 right and 20 down from the overlay's corner, so it lies on the overlay and on
  // the window below. Screen -1 means the screen the pointer is on.
  XTestFakeMotionEvent(dpy, -1, bx + 100, by + 40, 0);
  XTestFakeButtonEvent(dpy, 1, 1, 0);
  XTestFakeButtonEvent(dpy, 1, 0, 0);
  // The faked events have no reply to wait for and could stay in the client's buffer; the flush
  // sends them before the main loop waits for the click.
  XFlush(dpy);
  EXPECT_TRUE(wait_for([&] { return clicks > 0; }));
  XCloseDisplay(dpy);
  gtk_widget_destroy(below);
  ASSERT_TRUE(overlay->hide().ok());
}

// Where the X server has a window, and whether it is mapped.
struct XPlace {
  bool viewable = false;
  int x = 0;
  int y = 0;
};
// Asks the server directly, so it can disagree with what the Window object says about itself. If
// the query fails, the result is the default: not viewable, at 0, 0.
XPlace x_place(Display* dpy, unsigned long xid) {
  XPlace out;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(dpy, xid, &attrs)) return out;
  out.viewable = attrs.map_state == IsViewable;
  ::Window child = 0;
  // Attributes give a position relative to the parent, which may be a window manager's frame.
  // Translating the window's own corner to the root gives screen coordinates.
  XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &out.x, &out.y, &child);
  return out;
}

// Each row makes a hidden popup, starts a warm-up, checks that it is mapped off screen, disturbs
// it or not, and then checks where it ends up. Two views are compared throughout: is_visible() for
// the owner and x_place() for the server.
TEST_F(ShellTest, AWarmedUpPopupIsDrawnOutOfSightAndItsRealShowWins) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const int screen_w = DisplayWidth(dpy, DefaultScreen(dpy));
  const int screen_h = DisplayHeight(dpy, DefaultScreen(dpy));
  enum class During { nothing, move_and_show, hide_then_show };
  struct Row {
    const char* name;
    During during;
  };
  const Row rows[] = {
      {"left alone, it ends unmapped in its place", During::nothing},
      {"moved and shown meanwhile, it stays mapped at the new place", During::move_and_show},
      {"hidden meanwhile, it ends unmapped and a later show maps it in its place",
       During::hide_then_show},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    WindowOptions options;
    // A new label for each row, because the popups of earlier rows are only hidden and still
    // exist.
    options.label = "warm-" + std::to_string(n++);
    options.title = "Warm";
    options.size = {360, 64};
    options.decorations = false;
    options.focusable = false;
    options.focus = false;
    options.transparent = true;
    options.visible = false;
    options.url = "blank.html";
    auto popup = app().create_window(options);
    ASSERT_TRUE(popup.ok()) << popup.error().chain();
    ASSERT_TRUE(popup->set_position({100, 200}).ok());
    const auto xid = popup->native_id();
    ASSERT_TRUE(xid.ok());
    // The rows that wait out the bound use 300 ms to stay short. The undisturbed row has 10
    // seconds, which still lies within the 20 seconds of wait_for.
    const auto bound = std::chrono::milliseconds(row.during == During::nothing ? 10000 : 300);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(popup->warm_up(bound).ok());

    // Mapped where no monitor shows it, and hidden as far as its owner can tell.
    ASSERT_TRUE(wait_for([&] { return x_place(dpy, *xid).viewable; }));
    const XPlace warming = x_place(dpy, *xid);
    // One true side is enough. At x = -360 the right edge is at 0 and nothing shows, while at x =
    // -359 one column would still be on the screen.
    EXPECT_TRUE(warming.x + 360 <= 0 || warming.y + 64 <= 0 || warming.x >= screen_w ||
                warming.y >= screen_h)
        << warming.x << ", " << warming.y;
    EXPECT_FALSE(popup->is_visible().value_or(true));

    int want_x = 100;
    int want_y = 200;
    switch (row.during) {
      case During::nothing:
        break;
      case During::move_and_show:
        want_x = 150;
        want_y = 250;
        ASSERT_TRUE(popup->set_position({150, 250}).ok());
        // Read straight after the move, with no wait: the owner must see the new position at once,
        // even while the window is parked elsewhere.
        EXPECT_EQ(popup->outer_position().value_or(PhysicalPosition{}).x, 150);
        ASSERT_TRUE(popup->show().ok());
        break;
      case During::hide_then_show:
        // Hiding what nobody sees changes nothing: the warm-up still unmaps it when done.
        ASSERT_TRUE(popup->hide().ok());
        ASSERT_TRUE(wait_for([&] { return !x_place(dpy, *xid).viewable; }));
        // The popup must be back in its real place already while unmapped, so the later show
        // cannot flash it at the parking place.
        EXPECT_EQ(x_place(dpy, *xid).x, 100);
        ASSERT_TRUE(popup->show().ok());
        break;
    }
    if (row.during == During::nothing) {
      ASSERT_TRUE(wait_for([&] { return !x_place(dpy, *xid).viewable; }));
      EXPECT_FALSE(popup->is_visible().value_or(true));
    } else {
      // The warm-up's own end, had it still run, lies behind: the show still holds.
      ASSERT_TRUE(wait_for([&] {
        // Lets the bound pass with 200 ms to spare, 500 ms after the start in all, while the main
        // loop keeps running. A sleep would also hold back a late unmap, and the checks below
        // would miss it.
        return std::chrono::steady_clock::now() > started + bound + std::chrono::milliseconds(200);
      }));
      EXPECT_TRUE(popup->is_visible().value_or(false));
      EXPECT_TRUE(x_place(dpy, *xid).viewable);
    }
    // Position changes reach the server with a delay, so the final place is awaited and not read
    // once.
    ASSERT_TRUE(wait_for([&] {
      const XPlace now = x_place(dpy, *xid);
      return now.x == want_x && now.y == want_y;
    })) << x_place(dpy, *xid).x
        << ", " << x_place(dpy, *xid).y;
    ASSERT_TRUE(popup->hide().ok());
  }
  // A managed window cannot be kept out of sight: the window manager places it.
  EXPECT_FALSE(main_window().warm_up(std::chrono::milliseconds(100)).ok());
  XCloseDisplay(dpy);
}

TEST_F(ShellTest, TrayItemsExistAndAct) {
  std::vector<std::string> chosen;
  TrayOptions options;
  options.id = "test-tray";
  options.tooltip = "Quillor";
  options.items = {{"one", "Första"}, {"two", "Andra"}};
  options.on_menu_event = [&](const std::string& id) { chosen.push_back(id); };
  IconImage icon;
  icon.width = 2;
  icon.height = 2;
  // Two by two pixels with four bytes each make the 16 bytes.
  icon.rgba.assign(16, 200);
  options.icon = icon;
  auto items = app().create_tray(options);
  ASSERT_TRUE(items.ok()) << items.error().chain();
  ASSERT_EQ(items->size(), 2u);
  auto listed = app().tray_items("test-tray");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "one");
  EXPECT_EQ(listed[1].text, "Andra");
  ASSERT_TRUE(app().activate_tray_item("test-tray", "two").ok());
  // Compared without waiting, so activating an item must run the callback before it returns. The
  // callback gets the id and not the visible text.
  EXPECT_EQ(chosen, std::vector<std::string>{"two"});
  ASSERT_TRUE((*items)[1].set_text("Återuppta").ok());
  EXPECT_EQ((*items)[1].text().value_or(""), "Återuppta");
  EXPECT_FALSE(app().activate_tray_item("test-tray", "three").ok());
}

// Listeners in native code are called during emit, since the payloads are compared without running
// the main loop. They receive the JSON text, and the second emit would add "[]" if unlisten had no
// effect.
TEST_F(ShellTest, NativeListenersAndStateRegistry) {
  std::vector<std::string> payloads;
  const auto id =
      app().listen("deep-link://new-url", [&](const Event& e) { payloads.push_back(e.payload); });
  app().emit("deep-link://new-url", OrderedJson::array({"quillor-dictate://open"}));
  app().unlisten(id);
  app().emit("deep-link://new-url", OrderedJson::array());
  EXPECT_EQ(payloads, std::vector<std::string>{"[\"quillor-dictate://open\"]"});

  // A type local to this test, so no other code can have registered it and the first lookup must
  // be null.
  struct Thing {
    int value = 7;
  };
  EXPECT_EQ(app().state<Thing>(), nullptr);
  app().manage(std::make_shared<Thing>());
  ASSERT_NE(app().state<Thing>(), nullptr);
  EXPECT_EQ(app().state<Thing>()->value, 7);
}

// A page that offers a download by link and answers a navigation with content no view shows:
// nothing is written to disk, and the log says what was refused.
TEST_F(ShellTest, DownloadsAreRefusedAndLogged) {
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  log::uninstall_output();
  ASSERT_TRUE(log::install_output_to({false, *log::Filter::parse("warn")}, [&](std::string_view l) {
                std::lock_guard lock(lines_mutex);
                lines.emplace_back(l);
              }).ok());
  // Counts under the lock because the log sink appends to the same vector.
  auto refusals = [&] {
    std::lock_guard lock(lines_mutex);
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("download refused") != std::string::npos;
    });
  };
  env->web->set_page("/report.bin",
                     {.content_type = "application/octet-stream", .body = "patient"});
  env->web->set_page("/letter.bin", {.content_type = "application/x-unknown", .body = "patient"});
  env->web->set_html("/download.html", R"(<!doctype html><html><body>
<a id="link" href="/letter.bin" download="letter.bin">letter</a><script>
document.getElementById("link").click();
</script></body></html>)");

  // Content no view shows, as the page itself, then a link that asks for a download.
  WindowOptions options;
  options.label = "downloads";
  options.title = "Downloads";
  options.size = {400, 300};
  options.url = env->web->origin() + "/report.bin";
  auto window = app().create_window(options);
  ASSERT_TRUE(window.ok()) << window.error().chain();
  // The first refusal is awaited before the view moves on, so the threshold of two below can only
  // be reached by the second page's download.
  EXPECT_TRUE(wait_for([&] { return refusals() >= 1; })) << refusals() << " refusals";
  auto view = app().webview("downloads");
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->navigate(env->web->origin() + "/download.html").ok());
  EXPECT_TRUE(wait_for([&] { return refusals() >= 2; })) << refusals() << " refusals";
  // The sink holds references to the locals of this test, so it has to go before they do.
  log::uninstall_output();

  for (const char* dir :
       {g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir(), g_get_tmp_dir()}) {
    // The download folder is null when the user has none configured; the other candidates are
    // still checked.
    if (!dir) continue;
    SCOPED_TRACE(dir);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "letter.bin"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / "report.bin"));
  }
}

}  // namespace
}  // namespace quillor::host

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Registered with the framework, which takes ownership, so there is no delete. The pointer is
  // stored before the run because the fixtures reach the App through it.
  auto* e = new quillor::host::ShellEnvironment();
  quillor::host::env = e;
  ::testing::AddGlobalTestEnvironment(e);
  return RUN_ALL_TESTS();
}
