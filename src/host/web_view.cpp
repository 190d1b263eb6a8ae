// Web views of the shell: creation with their page and top-frame script, the navigation policy
// applied to their loads and new-window requests, and the view handle's operations.

#include "host/web_view.hpp"

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/navigation_policy.hpp"
#include "host/page_interface.hpp"
#include "host/shell_access.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"
#include "runtime/url.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host";

using detail::with_app;
using detail::with_view;
using detail::with_window;

// A view kept out of sight stays mapped, below the views under it. Drawn without accelerated
// compositing, a view that was unmapped while it loaded repaints only what changes once it is
// mapped again, so the rest of it would go on showing the view that was below it.
void restack(ViewRecord& rec, int index) {
  GtkWidget* widget = GTK_WIDGET(rec.view);
  if (GtkWidget* parent = gtk_widget_get_parent(widget); GTK_IS_OVERLAY(parent))
    gtk_overlay_reorder_overlay(GTK_OVERLAY(parent), widget, index);
}

// Brings a view that was kept out of sight back on top of the views below it; the keyboard
// focus follows when it rested on one of those.
void reveal(ViewRecord& rec) {
  GtkWidget* widget = GTK_WIDGET(rec.view);
  rec.failed_url.reset();
  if (!rec.concealed) return;
  rec.concealed = false;
  restack(rec, -1);
  gtk_widget_set_can_focus(widget, TRUE);
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(toplevel)) return;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(toplevel));
  if (!focus || WEBKIT_IS_WEB_VIEW(focus)) gtk_widget_grab_focus(widget);
}

// Kept out of sight with nothing of its own to show: the view below shows through, and keys
// no longer reach it.
void conceal(ViewRecord& rec) {
  GtkWidget* widget = GTK_WIDGET(rec.view);
  if (rec.concealed) return;
  rec.concealed = true;
  restack(rec, 0);
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (gtk_widget_is_focus(widget) && GTK_IS_WINDOW(toplevel))
    gtk_window_set_focus(GTK_WINDOW(toplevel), nullptr);
  gtk_widget_set_can_focus(widget, FALSE);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_COMMITTED) return;
  auto* target = static_cast<ViewTarget*>(data);
  main_guarded([view, event, target] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    auto* rec = target->rec;
    const char* raw_uri = webkit_web_view_get_uri(view);
    const std::string uri = raw_uri ? raw_uri : "";
    if (event == WEBKIT_LOAD_STARTED) {
      rec->loading_url = uri;
      return;
    }
    rec->committed_url = uri;
    if (rec->hidden_until_loaded) {
      // A blank page in place of the one asked for (a port WebKit refuses) is a failed load too.
      if (uri == "about:blank" && rec->loading_url != uri) {
        log::info(kTarget, "the page of {} did not load: a blank page came in its place",
                  rec->label);
        rec->failed_url = rec->loading_url;
        conceal(*rec);
      } else
        reveal(*rec);
    }
    // A new document: what belonged to the old one is gone with it.
    impl->end_document(*rec);
  });
}

// The page died with its process; what it held ends now, not at the next load.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  main_guarded([target] {
    auto impl = target->app.lock();
    if (!impl || !target->rec) return;
    impl->end_document(*target->rec);
  });
}

// A load that was stopped (a newer navigation, a download) is no failure: the page stays.
bool load_was_stopped(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         g_error_matches(error, WEBKIT_POLICY_ERROR,
                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// Views kept out of sight until loaded show the view below them in place of an error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  gboolean handled = FALSE;
  main_guarded([&] {
    if (!target->app.lock() || !target->rec || !target->rec->hidden_until_loaded) return;
    if (load_was_stopped(error)) return;
    auto* rec = target->rec;
    log::info(kTarget, "the page of {} did not load: {}", rec->label,
              error ? error->message : "no reason given");
    rec->failed_url = failing_uri ? failing_uri : "";
    conceal(*rec);
    handled = TRUE;
  });
  return handled;
}

// Same-document navigations (history.pushState) change the address within one origin.
void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  main_guarded([view, target] {
    if (!target->app.lock() || !target->rec) return;
    auto* rec = target->rec;
    if (rec->committed_url.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri) return;
    const std::string next = uri;
    if (url_origin(next) == url_origin(rec->committed_url) && url_origin(next) != "null")
      rec->committed_url = next;
  });
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  gboolean handled = FALSE;
  main_guarded([&] {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      handled = refuse_unshown_response(decision,
                                        target->rec ? target->rec->label : std::string("a view"));
      return;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return;
    if (!target->app.lock() || !target->rec) return;
    auto* rec = target->rec;
    auto* nav = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    auto* request = webkit_navigation_action_get_request(nav);
    const char* raw_uri = webkit_uri_request_get_uri(request);
    const std::string uri = raw_uri ? raw_uri : "";
    // Used, the view asks for a window through "create" (on_create), which decides: the page the
    // user works in is never replaced by what a link opens.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_use(decision);
      handled = TRUE;
      return;
    }
    // Sub-frame navigations of a remote page may go anywhere but the shell's schemes.
    if (!navigation_allowed(rec->local, uri)) {
      log::debug(kTarget, "navigation of {} refused", rec->label);
      webkit_policy_decision_ignore(decision);
      handled = TRUE;
    }
  });
  return handled;
}

// Links that asked for a new window and window.open() both end here.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* nav, gpointer data) {
  auto* target = static_cast<ViewTarget*>(data);
  GtkWidget* opened = nullptr;
  main_guarded([&] {
    if (!target->app.lock() || !target->rec) return;
    opened = create_if_allowed(view, nav, target->rec->on_new_window);
  });
  return opened;
}

// Cancelled at its start, a download never gets a destination; should the question come anyway,
// it is answered without naming a file.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  log::warn(kTarget, "download refused: a download from {}",
            escape_control(url_origin(uri ? uri : "")));
  webkit_download_cancel(download);
}

}  // namespace

// A response the view cannot show would become a download written to disk unasked.
bool refuse_unshown_response(WebKitPolicyDecision* decision, const std::string& where) {
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_mime_type_supported(response)) return false;
  WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
  const char* mime = answer ? webkit_uri_response_get_mime_type(answer) : nullptr;
  log::warn(kTarget, "download refused: {} content in {} is not shown",
            escape_control(mime ? mime : "unknown"), where);
  webkit_policy_decision_ignore(decision);
  return true;
}

WebKitWebView* AppImpl::first_local_view() const {
  for (const auto& [label, rec] : views) {
    if (rec->local) return rec->view;
  }
  return nullptr;
}

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

Result<WebView> AppImpl::add_view(WindowRecord& window, WebViewOptions options) {
  if (options.label.empty()) return Err("a webview needs a label");
  if (views.count(options.label))
    return Err(fmt::format("a webview labelled {} exists", options.label));
  if (!web_context) return Err("the web context is not ready");

  const bool local = !is_absolute_url(options.url);
  const std::string url = local ? local_url(options.url) : options.url;

  auto manager = adopt(webkit_user_content_manager_new());
  std::optional<std::string> script = options.init_script;
  if (local) script = local_page_prelude(options.label);
  if (script) {
    WebKitUserScript* user_script =
        webkit_user_script_new(script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager.get(), user_script);
    webkit_user_script_unref(user_script);
  }

  auto settings = adopt(webkit_settings_new());
  if (!options.accelerated && !options.transparent) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The local pages are the shell's own: they share one web process.
  WebKitWebView* related = local ? first_local_view() : nullptr;
  GtkWidget* widget =
      related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                        "user-content-manager", manager.get(), "settings",
                                        settings.get(), nullptr))
              : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", manager.get(), "settings",
                                        settings.get(), nullptr));
  if (!widget) return Err("the webview cannot be created");
  auto* view = WEBKIT_WEB_VIEW(widget);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }

  auto rec = std::make_unique<ViewRecord>();
  rec->label = options.label;
  rec->window_label = window.label;
  rec->view = view;
  rec->local = local;
  rec->auto_resize = options.auto_resize;
  rec->position = options.position;
  rec->size = options.size;
  rec->on_new_window = std::move(options.on_new_window);
  rec->hidden_until_loaded = options.hidden_until_loaded;

  auto* raw = attach_signal_target(G_OBJECT(view), weak_from_this(), rec.get());
  rec->target = raw;
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_uri_changed), raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
  if (window.transparent) shape_by_drawing(*rec);

  const std::string label = options.label;
  views.emplace(label, std::move(rec));
  window.views.push_back(label);
  gtk_overlay_add_overlay(GTK_OVERLAY(window.overlay), widget);
  gtk_widget_show(widget);
  if (options.hidden_until_loaded) conceal(*views.at(label));
  webkit_web_view_load_uri(view, url.c_str());
  return view_handle(label);
}

// A view is often moved from a size-allocate handler, where a resize request would be dropped:
// ask for the new layout on the next turn of the loop.
void relayout_later(AppImpl& impl, const std::string& label) {
  std::weak_ptr<AppImpl> weak = impl.weak_from_this();
  post_to_main([weak, label] {
    auto alive = weak.lock();
    if (!alive) return;
    auto* rec = alive->find_view(label);
    if (!rec) return;
    gtk_widget_queue_resize(GTK_WIDGET(rec->view));
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(rec->view)))
      gtk_widget_queue_allocate(parent);
  });
}

Result<std::string> WebView::url() const {
  return with_view<std::string>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<std::string> {
    if (rec.committed_url.empty()) return Err("the webview has no page yet");
    return rec.committed_url;
  });
}
Result<void> WebView::navigate(const std::string& url) const {
  return with_view<void>(app_, label_, [url](AppImpl&, ViewRecord& rec) -> Result<void> {
    if (!navigation_allowed(rec.local, url))
      return Err(fmt::format("{} may not be opened here", url));
    webkit_web_view_load_uri(rec.view, url.c_str());
    return Ok();
  });
}
Result<void> WebView::reload() const {
  return with_view<void>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<void> {
    // After a failed load there is no page of its own to reload: ask for the address again.
    if (rec.failed_url && !rec.failed_url->empty())
      webkit_web_view_load_uri(rec.view, rec.failed_url->c_str());
    else
      webkit_web_view_reload(rec.view);
    return Ok();
  });
}
Result<void> WebView::set_position(LogicalPosition position) const {
  return with_view<void>(app_, label_, [position](AppImpl& impl, ViewRecord& rec) -> Result<void> {
    rec.position = position;
    relayout_later(impl, rec.label);
    return Ok();
  });
}
Result<void> WebView::set_size(LogicalSize size) const {
  return with_view<void>(app_, label_, [size](AppImpl& impl, ViewRecord& rec) -> Result<void> {
    rec.size = size;
    relayout_later(impl, rec.label);
    return Ok();
  });
}
Result<void> WebView::set_focus() const {
  return with_view<void>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<void> {
    gtk_widget_grab_focus(GTK_WIDGET(rec.view));
    return Ok();
  });
}
Result<void> WebView::eval(const std::string& script) const {
  return with_view<void>(app_, label_, [script](AppImpl&, ViewRecord& rec) -> Result<void> {
    webkit_web_view_evaluate_javascript(rec.view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return Ok();
  });
}
Result<std::string> WebView::window_label() const {
  return with_view<std::string>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<std::string> {
    return rec.window_label;
  });
}

Result<std::pair<LogicalPosition, LogicalSize>> WebView::bounds() const {
  using Bounds = std::pair<LogicalPosition, LogicalSize>;
  return with_view<Bounds>(app_, label_, [](AppImpl&, ViewRecord& rec) -> Result<Bounds> {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(rec.view), &a);
    if (!gtk_widget_get_mapped(GTK_WIDGET(rec.view))) return Err("the webview is not laid out");
    return Bounds{LogicalPosition{static_cast<double>(a.x), static_cast<double>(a.y)},
                  LogicalSize{static_cast<double>(a.width), static_cast<double>(a.height)}};
  });
}
App Window::app() const {
  return App(app_.lock());
}

}  // namespace quillor::host
