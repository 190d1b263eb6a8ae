#pragma once
// The main window with its two views (the local backdrop "main" and the web-app view "quillor"
// above it), the web application's bridge grant and bringing the window forward.

#include <functional>
#include <string>

#include "host/app.hpp"
#include "manifest/permission_authority.hpp"
#include "runtime/result.hpp"

namespace quillor::bridge {

// The runtime capability that lets the web application's origin call its bridge commands.
manifest::Capability bridge_capability(const std::string& origin);

// Adds the grant once per origin per process (the authority comes from `app`'s state registry).
// Error: "granting the bridge to {}: {}".
Result<void> grant_bridge(const host::App& app, const std::string& origin);

// The bridge script with the origin inserted as a JSON string.
std::string bridge_script_for(const std::string& origin);

// The web-app view's new-window handler: same-origin links stay in the view, others open in
// the user's browser.
bool on_new_window(const std::string& app_origin, const std::string& url);
// Same, with the opener of external URLs given (tests).
bool on_new_window(const std::string& app_origin, const std::string& url,
                   const std::function<Result<void>(const std::string&)>& open);

// Builds the main window "main" (hidden), its local view, the grant and the web-app view.
Result<void> build_windows(const host::App& app);

// Shows, unminimises, maximises (first call of the process only) and focuses "main", then
// focuses "quillor". Never fails; any thread.
void show_main_window(const host::App& app);

// Logical size of a window: inner size over scale factor; none when either cannot be read.
std::optional<host::LogicalSize> logical_inner_size(const host::Window& window);

}  // namespace quillor::bridge
