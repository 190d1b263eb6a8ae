#pragma once
// The web application's bridge: its grant for the app origin, its script, and where its links
// may go.

#include <functional>
#include <string>

#include "manifest/permission_authority.hpp"
#include "runtime/result.hpp"

namespace quillor::bridge {

// The runtime capability that lets the web application's origin call its bridge commands.
manifest::Capability bridge_capability(const std::string& origin);

// Adds the grant to `authority` once per origin per process.
// Error: "granting the bridge to {}: {}".
Result<void> grant_bridge(manifest::PermissionAuthority* authority, const std::string& origin);

// The bridge script with the origin inserted as a JSON string.
std::string bridge_script_for(const std::string& origin);

// The web-app view's new-window handler: same-origin links are let through (the shell opens them
// in a window of their own), others go to `open` (the user's browser).
bool on_new_window(const std::string& app_origin, const std::string& url,
                   const std::function<Result<void>(const std::string&)>& open);

}  // namespace quillor::bridge
