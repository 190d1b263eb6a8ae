// Windows that a page opens (a link with a target, window.open), as a browser opens them: a
// window of its own with a view related to the opener, which the page can script. WebKit gives
// such a view its opener's web process and page script; it stays outside the shell's labelled
// windows and views all the same, so no grant or capability names it and its calls are refused.

#include "host/app_impl.hpp"
#include "host/navigation_policy.hpp"
#include "runtime/log.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host";
constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 768;

// Owned by the opened view: what decides the windows it opens in turn.
struct OpenedView {
  NewWindowHandler on_new_window;
  GtkWidget* window = nullptr;  // its toplevel, owned by GTK
};

OpenedView* opened_of(gpointer data) {
  return static_cast<OpenedView*>(data);
}

gboolean on_opened_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  gboolean handled = FALSE;
  main_guarded([&] {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      handled = refuse_unshown_response(decision, "an opened window");
      return;
    }
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    const std::string uri = raw_uri ? raw_uri : "";
    // Decided once, in "create" (on_opened_create).
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_use(decision);
      handled = TRUE;
      return;
    }
    if (!navigation_allowed(false, uri)) {
      log::debug(kTarget, "navigation of an opened window refused");
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
    }
  });
  return handled;
}

GtkWidget* on_opened_create(WebKitWebView* view, WebKitNavigationAction* nav, gpointer data) {
  GtkWidget* opened = nullptr;
  main_guarded([&] { opened = create_if_allowed(view, nav, opened_of(data)->on_new_window); });
  return opened;
}

void on_ready_to_show(WebKitWebView*, gpointer data) {
  main_guarded([data] {
    GtkWidget* window = opened_of(data)->window;
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  });
}

// window.close() from the page, or its web process gone for good.
void on_close(WebKitWebView*, gpointer data) {
  main_guarded([data] { gtk_widget_destroy(opened_of(data)->window); });
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  main_guarded([view, data] {
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(GTK_WINDOW(opened_of(data)->window), title ? title : "");
  });
}

}  // namespace

GtkWidget* create_if_allowed(WebKitWebView* opener, WebKitNavigationAction* nav,
                             const NewWindowHandler& handler) {
  const char* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  const std::string uri = raw_uri ? raw_uri : "";
  // The window is a remote view: it never enters the shell's own schemes.
  if (!handler || !navigation_allowed(false, uri) || !handler(uri)) return nullptr;
  return open_page_window(opener, handler);
}

GtkWidget* open_page_window(WebKitWebView* opener, const NewWindowHandler& on_new_window) {
  GtkWidget* widget = webkit_web_view_new_with_related_view(opener);
  if (!widget) return nullptr;
  auto* view = WEBKIT_WEB_VIEW(widget);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), kDefaultWidth, kDefaultHeight);
  gtk_container_add(GTK_CONTAINER(window), widget);

  auto* state = new OpenedView{on_new_window, window};
  g_object_set_data_full(G_OBJECT(view), "quillor-opened-view", state,
                         [](gpointer p) { delete opened_of(p); });
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_opened_policy), state);
  g_signal_connect(view, "create", G_CALLBACK(on_opened_create), state);
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready_to_show), state);
  g_signal_connect(view, "close", G_CALLBACK(on_close), state);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), state);
  log::debug(kTarget, "a page opened a window of its own");
  return widget;
}

}  // namespace quillor::host
