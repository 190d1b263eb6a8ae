/*
 * Builds the main window and its two views, and later brings them forward. build_windows creates
 * the hidden window, adds the local view, grants the app origin its commands and only then adds
 * the web view with its script and link handler; the first failure ends the sequence with an
 * error. show_main_window is what makes the window visible. The granted origins and the first-show
 * flag last for the whole process.
 */
#include "bridge/web_app_view.hpp"

#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "bridge/app_url.hpp"
#include "bridge/bridge_script.hpp"
#include "bridge/open_external.hpp"
#include "host/url.hpp"
#include "manifest/app_context.hpp"
#include "runtime/log.hpp"

namespace quillor::bridge {
namespace {

constexpr std::string_view kShellTarget = "quillor_dictate_desktop::shell";

struct GrantedOrigins {
  std::mutex mutex;
  std::set<std::string> origins;
};
GrantedOrigins& granted() {
  static GrantedOrigins g;
  return g;
}

std::atomic<bool> g_first_show_done{false};

}  // namespace

manifest::Capability bridge_capability(const std::string& origin) {
  manifest::Capability cap;
  cap.identifier = "quillor-web-";
  // Characters other than ASCII letters and digits become dashes, so "a.b:80" yields the
  // identifier "quillor-web-a-b-80".
  for (char c : origin) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    cap.identifier += alnum ? c : '-';
  }
  cap.description = "";
  // Must equal the label that build_windows gives the web view, or the grant names a view that
  // does not exist.
  cap.webviews = {"quillor"};
  cap.local = false;
  // The origin must come without a trailing slash, since the slash is added here.
  cap.remote_urls = {origin + "/*"};
  cap.permissions = {
      "allow-ehr-get-active",         "allow-ehr-transfer",           "allow-auth-web-session",
      "allow-get-settings",           "allow-set-settings",           "allow-get-auth-status",
      "allow-list-microphones",       "allow-start-mic-preview",      "allow-stop-mic-preview",
      "allow-preview-sound",          "allow-get-permission-status",  "allow-open-permission-settings",
      "allow-capture-hotkey-conflicts", "allow-start-hotkey-capture", "allow-cancel-hotkey-capture",
      "allow-describe-hotkey",        "allow-ehr-status",             "allow-ehr-learn-start",
      "allow-ehr-learn-skip",         "allow-ehr-learn-stop",         "allow-ehr-forget-fields",
      "allow-app-info",               "allow-restart-app",            "core:event:allow-listen",
      "core:event:allow-unlisten"};
  return cap;
}

Result<void> grant_bridge(const host::App& app, const std::string& origin) {
  auto& g = granted();
  // The lock spans both the lookup and add_capability, so concurrent calls for one origin add it
  // once.
  std::lock_guard lock(g.mutex);
  if (g.origins.count(origin)) return Ok();
  auto context = app.state<manifest::AppContext>();
  if (!context || !context->authority)
    return Err(fmt::format("granting the bridge to {}: {}", origin, "no permission authority"));
  auto added = context->authority->add_capability(bridge_capability(origin));
  if (!added) return Err(fmt::format("granting the bridge to {}: {}", origin, added.error().message()));
  // Reached only after the authority accepted the capability; an earlier error leaves the origin
  // open for another attempt.
  g.origins.insert(origin);
  return Ok();
}

std::string bridge_script_for(const std::string& origin) {
  std::string script(bridge_script_text());
  const std::string placeholder = "__QUILLOR_ORIGIN__";
  // dump() supplies the quotes and escapes, so the placeholder is replaced by a complete string
  // literal.
  const std::string literal = Json(origin).dump();
  for (auto pos = script.find(placeholder); pos != std::string::npos;
       pos = script.find(placeholder, pos + literal.size()))
    script.replace(pos, placeholder.size(), literal);
  return script;
}

bool on_new_window(const std::string& origin, const std::string& url) {
  return on_new_window(origin, url, open_external);
}

bool on_new_window(const std::string& origin, const std::string& url,
                   const std::function<Result<void>(const std::string&)>& open) {
  // The "null" test keeps two opaque origins, which are both written that way, from passing as the
  // same one.
  if (host::url_origin(url) == origin && origin != "null") return true;
  if (auto opened = open(url); !opened)
    log::warn(kShellTarget, "opening an external link failed: {}", opened.error().message());
  // Also returned when opening failed: the link is logged and does not fall back to the view.
  return false;
}

std::optional<host::LogicalSize> logical_inner_size(const host::Window& window) {
  auto scale = window.scale_factor();
  // A zero, negative or non-finite scale would make the division below meaningless. With a valid
  // one, 2560 x 1720 at scale 2 gives 1280 x 860.
  if (!scale || !std::isfinite(*scale) || *scale <= 0) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  return host::LogicalSize{size->width / *scale, size->height / *scale};
}

Result<void> build_windows(const host::App& app) {
  host::WindowOptions options;
  options.label = "main";
  options.title = "Quillor";
  options.size = {1280, 860};
  options.min_size = host::LogicalSize{1024, 700};
  options.center = true;
  options.visible = false;
  auto window = app.create_window(options);
  if (!window) return Err(fmt::format("building the main window: {}", window.error().message()));

  const auto fallback = host::LogicalSize{1280, 860};
  host::WebViewOptions local;
  local.label = "main";
  local.url = "index.html";
  // The window may not have the size it was asked for, so it is measured; the requested size
  // serves only when measuring fails.
  local.size = logical_inner_size(*window).value_or(fallback);
  local.auto_resize = true;
  local.accelerated = false;
  if (auto added = window->add_child(local); !added)
    return Err(fmt::format("adding the app webview: {}", added.error().message()));

  const std::string origin = app_origin();
  // Granted before the web view exists, so its page cannot call a command ahead of the grant. On
  // failure the window and the local view remain, without the web view.
  if (auto granted_ok = grant_bridge(app, origin); !granted_ok) return granted_ok;

  host::WebViewOptions web;
  web.label = "quillor";
  web.url = app_url().href;
  web.size = logical_inner_size(*window).value_or(fallback);
  web.auto_resize = false;
  // Until the web app has a page of its own, the backdrop with its reload button shows.
  web.hidden_until_loaded = true;
  web.init_script = bridge_script_for(origin);
  // The handler outlives this function, so it holds its own copy of the origin.
  web.on_new_window = [origin](const std::string& url) { return on_new_window(origin, url); };
  if (auto added = window->add_child(web); !added)
    return Err(fmt::format("adding the Quillor webview: {}", added.error().message()));
  return Ok();
}

void show_main_window(const host::App& app) {
  if (auto window = app.window("main")) {
    (void)window->show();
    (void)window->unminimize();
    // exchange() sets the flag and returns its old value in one step, so of several threads
    // showing the window only one maximises it. The flag stays set even if maximising fails.
    if (!g_first_show_done.exchange(true)) (void)window->maximize();
    (void)window->set_focus();
  }
  // Comes after the window's own focus call, so that the web view is the last to be given focus.
  if (auto view = app.webview("quillor")) (void)view->set_focus();
}

}  // namespace quillor::bridge
