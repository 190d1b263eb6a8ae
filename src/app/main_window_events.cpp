#include <string>

#include "app/frame.hpp"
#include "app/main_window.hpp"
#include "core/core.hpp"
#include "manifest/local_origin.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/url.hpp"

namespace quillor {
namespace {
constexpr std::string_view kRoot = "quillor_dictate_desktop";

std::string debug_code(const std::optional<int>& code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}
}  // namespace

void on_run_event(host::App& app, const host::RunEvent& event) {
  switch (event.kind) {
    case host::RunEventKind::exit_requested:
      log::warn(kRoot, "exit requested (code: {})", debug_code(event.exit_code));
      break;
    case host::RunEventKind::exit:
      log::warn(kRoot, "app exiting");
      finish_injections_before_exit();
      break;
    case host::RunEventKind::window_event:
      if (event.window_event.kind == host::WindowEventKind::destroyed)
        log::warn(kRoot, "window destroyed: {}", event.label);
      break;
    case host::RunEventKind::reopen:
      show_main_window(app);
      break;
    case host::RunEventKind::ready:
      break;
  }
}

void fit_web_app_webview(const host::Window& window) {
  // Without a readable size the view keeps its present bounds. At scale 1.5, an inner size of 1920
  // by 1290 makes the view 1280 by 860.
  auto size = logical_inner_size(window);
  if (!size) return;
  auto app = window.app();
  auto view = app.webview(manifest::kWebAppViewLabel);
  if (!view) return;
  (void)view->set_position({0, 0});
  (void)view->set_size(*size);
}

void on_main_window_event(const host::Window& window, const host::WindowEvent& event) {
  // Other windows, such as the overlay, must not resize the web-app view or change the stored
  // focus.
  if (window.label() != manifest::kMainLabel) return;
  switch (event.kind) {
    case host::WindowEventKind::resized:
    case host::WindowEventKind::scale_factor_changed:
      fit_web_app_webview(window);
      break;
    case host::WindowEventKind::close_requested:
      // The window survives, so the tray can show it again with both views intact; quitting goes
      // through the tray's own entry.
      event.close->prevent_close();
      (void)window.hide();
      break;
    case host::WindowEventKind::focused:
      // Hotkey captures take keys only while our own window has the keyboard focus.
      if (auto core = window.app().state<core::Core>())
        core->main_window_focused.store(event.focused);
      break;
    default:
      break;
  }
}

void on_deep_link(const host::App& app, const host::Event& event) {
  // A JSON array of absolute URLs; anything else is dropped without a word.
  auto parsed = parse_json_strict(event.payload);
  if (!parsed || !parsed->value.is_array()) return;
  // One bad element rejects the whole array, even after good ones. An empty array passes and still
  // shows the window; the URLs are checked here but not opened.
  for (const auto& element : parsed->value) {
    if (!element.is_string()) return;
    auto url = parse_absolute_url(element.get<std::string>());
    if (!url) return;
  }
  show_main_window(app);
}

// The arguments are ignored, so a second launch with "--hidden" shows the window too.
void on_second_instance(const host::App& app, const std::vector<std::string>& /*args*/,
                        const std::string& /*cwd*/) {
  show_main_window(app);
}

}  // namespace quillor
