#pragma once
// The main window with its two views (the local backdrop "main" and the web-app view "quillor"
// above it), and bringing it forward.

#include <memory>
#include <optional>

#include "host/app.hpp"
#include "manifest/permission_authority.hpp"
#include "platform/open_url/url_opener.hpp"
#include "runtime/result.hpp"

namespace quillor {

// Builds the main window "main" (hidden), its local view, the bridge grant (in `authority`) and
// the web-app view, whose links to other origins go to `links`.
Result<void> build_windows(const host::App& app, manifest::PermissionAuthority* authority,
                           std::shared_ptr<platform::UrlOpener> links);

// Shows, unminimises, maximises (first call of the process only) and focuses "main", then
// focuses "quillor". Never fails; any thread.
void show_main_window(const host::App& app);

// Logical size of a window: inner size over scale factor; none when either cannot be read.
std::optional<host::LogicalSize> logical_inner_size(const host::Window& window);

}  // namespace quillor
