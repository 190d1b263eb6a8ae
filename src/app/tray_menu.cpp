/*
 * Builds the tray menu and carries out its entries. The item ids tie the two halves together:
 * build_tray assigns them, and the menu callback hands the chosen one to on_tray_menu_event, which
 * quits, shows the window, toggles the pause or opens a settings page in the web-app view. An id
 * changed in one place must be changed in the others too.
 */
#include <string>

#include "app/frame.hpp"
#include "app/main_window.hpp"
#include "app/wiring/pause_item_slot.hpp"
#include "bridge/app_url.hpp"
#include "core/core.hpp"
#include "core/session.hpp"
#include "manifest/local_origin.hpp"
#include "runtime/log.hpp"
#include "runtime/url.hpp"

namespace quillor {
namespace {

constexpr std::string_view kShellTarget = "quillor_dictate_desktop::shell";
constexpr const char* kPauseText = "Pausa diktering";

// None tells the caller that the id is not a settings entry, and such an id is then ignored.
std::optional<std::string> settings_page(const std::string& id) {
  if (id == "open_dictation") return "/dashboard/settings?tab=desktop-dictation";
  if (id == "open_journal") return "/dashboard/settings?tab=desktop-journal";
  if (id == "open_settings") return "/dashboard/settings?tab=desktop-app";
  return std::nullopt;
}

}  // namespace

Result<void> build_tray(const host::App& app, const std::shared_ptr<core::Core>& core,
                        const std::shared_ptr<wiring::PauseItemSlot>& pause_item) {
  host::TrayOptions options;
  options.id = kTrayId;
  options.tooltip = "Quillor";
  options.icon = app.default_window_icon();
  options.items = {
      {"open_quillor", "Öppna Quillor"},     {"open_dictation", "Diktering"},
      {"open_journal", "Journalöverföring"}, {"open_settings", "Inställningar"},
      {"toggle_pause", kPauseText},          {"quit", "Avsluta"},
  };
  // Captured by value, so the callback keeps the core alive and can run after build_tray has
  // returned.
  options.on_menu_event = [core, app](const std::string& id) { on_tray_menu_event(core, app, id); };
  auto items = app.create_tray(std::move(options));
  if (!items) return Err(std::move(items).error());
  // Fills the slot that setup_app gave to the dictation wiring, through which a later toggle can
  // reach this item's text.
  for (const auto& item : *items) {
    if (item.id() == "toggle_pause") pause_item->set(item);
  }
  return Ok();
}

void on_tray_menu_event(const std::shared_ptr<core::Core>& core, const host::App& app,
                        const std::string& item_id) {
  if (item_id == "quit") {
    // Ends the application directly, since closing the main window would only hide it.
    app.exit(0);
    return;
  }
  if (item_id == "open_quillor") {
    show_main_window(app);
    return;
  }
  if (item_id == "toggle_pause") {
    // The controller flips the flag, sets the item's text from it and resets the press state on
    // resume.
    if (core->dictation) app.runtime().spawn(core::toggle_pause(core->dictation));
    return;
  }
  auto page = settings_page(item_id);
  if (!page) return;
  // Shown before the navigation, so that the click brings the window up even if a step below
  // fails.
  show_main_window(app);
  auto view = app.webview(manifest::kWebAppViewLabel);
  if (!view) return;
  // The page starts with a slash, so it replaces the path and query of the app URL and keeps its
  // scheme, host and port.
  auto url = resolve_path_reference(bridge::app_url().href, *page);
  if (!url) {
    log::warn(kShellTarget, "settings URL: {}", url.error().chain());
    return;
  }
  if (auto done = view->navigate(*url); !done)
    log::warn(kShellTarget, "opening the settings failed: {}", done.error().chain());
}

}  // namespace quillor
