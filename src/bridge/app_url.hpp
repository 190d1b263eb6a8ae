#pragma once
// The hosted web application's address, its origin, and the check that a call comes from the
// web-app view showing a page of that origin.

#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "runtime/url.hpp"

namespace quillor::bridge {

inline constexpr const char* kAppUrlVariable = "QUILLOR_APP_URL";
inline constexpr const char* kNotAllowedFromThisWindow = "not allowed from this window";

// The built-in address of the web application (a build setting).
std::string_view builtin_app_url();

// The override rule: an absolute https URL, or http on a loopback host ("localhost",
// "127.0.0.1", "[::1]", "*.localhost"), trimmed; anything else falls back to `builtin`.
// `override_value` is the environment variable's raw value (none when unset).
ParsedUrl resolve_app_url(const std::optional<std::string>& override_value,
                          std::string_view builtin);

// APP_URL: resolved once per process from QUILLOR_APP_URL, on first use. Thread-safe.
const ParsedUrl& app_url();
// The ASCII origin of APP_URL, without a path.
const std::string& app_origin();

// True only for the view "quillor" whose committed page is on the app origin.
bool is_from_app_origin(const host::WebView& view);

}  // namespace quillor::bridge
