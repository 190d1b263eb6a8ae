#include "app/main_window.hpp"

#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "bridge/app_url.hpp"
#include "bridge/web_app_grant.hpp"
#include "manifest/local_origin.hpp"

namespace quillor {
namespace {

// Process-wide, so the one-time maximise is not repeated when the window is shown from a different
// place.
std::atomic<bool> g_first_show_done{false};

}  // namespace

std::optional<host::LogicalSize> logical_inner_size(const host::Window& window) {
  auto scale = window.scale_factor();
  // A zero, negative or non-finite scale would make the divisions below yield infinity, NaN or a
  // negative size, so it counts as unreadable. At scale 2, an inner size of 2560 by 1720 gives
  // 1280 by 860.
  if (!scale || !std::isfinite(*scale) || *scale <= 0) return std::nullopt;
  auto size = window.inner_size();
  if (!size) return std::nullopt;
  return host::LogicalSize{size->width / *scale, size->height / *scale};
}

Result<void> build_windows(const host::App& app, manifest::PermissionAuthority* authority,
                           std::shared_ptr<platform::UrlOpener> links) {
  host::WindowOptions options;
  options.label = manifest::kMainLabel;
  options.title = "Quillor";
  options.size = {1280, 860};
  options.min_size = host::LogicalSize{1024, 700};
  options.center = true;
  options.visible = false;
  auto window = app.create_window(options);
  if (!window) return Err(std::move(window).error().context("building the main window"));

  const auto fallback = host::LogicalSize{1280, 860};
  host::WebViewOptions local;
  local.label = manifest::kMainLabel;
  local.url = "index.html";
  local.size = logical_inner_size(*window).value_or(fallback);
  local.auto_resize = true;
  local.accelerated = false;
  if (auto added = window->add_child(local); !added)
    return Err(std::move(added).error().context("adding the app webview"));

  const std::string origin = bridge::app_origin();
  if (auto granted_ok = bridge::grant_bridge(authority, origin); !granted_ok) return granted_ok;

  host::WebViewOptions web;
  web.label = manifest::kWebAppViewLabel;
  web.url = bridge::app_url().href;
  web.size = logical_inner_size(*window).value_or(fallback);
  web.auto_resize = false;
  // Until the web app has a page of its own, the backdrop with its reload button shows.
  web.hidden_until_loaded = true;
  // Drawn in the web process without a compositor: the web app's pages render alike for a
  // fraction of the memory.
  web.accelerated = false;
  web.init_script = bridge::bridge_script_for(origin);
  web.on_new_window = [origin, links](const std::string& url) {
    return bridge::on_new_window(
        origin, url, [&links](const std::string& external) { return links->open(external); });
  };
  if (auto added = window->add_child(web); !added)
    return Err(std::move(added).error().context("adding the Quillor webview"));
  return Ok();
}

void show_main_window(const host::App& app) {
  if (auto window = app.window(manifest::kMainLabel)) {
    (void)window->show();
    (void)window->unminimize();
    // exchange returns the old value, so only one caller sees false even when two threads arrive
    // together.
    if (!g_first_show_done.exchange(true)) (void)window->maximize();
    (void)window->set_focus();
  }
  if (auto view = app.webview(manifest::kWebAppViewLabel)) (void)view->set_focus();
}

}  // namespace quillor
