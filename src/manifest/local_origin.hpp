#pragma once

#include <string_view>

namespace quillor::manifest {

// The local pages are served under a custom scheme of ours, apart from the deep-link scheme.
inline constexpr std::string_view kLocalPageScheme = "quillor-local";
inline constexpr std::string_view kLocalPageHost = "localhost";
inline constexpr std::string_view kLocalPageOrigin = "quillor-local://localhost";

// The page every local window opens, and the last fallback of every page request.
inline constexpr std::string_view kEntryPage = "index.html";

// Labels of the local windows and of the web-app view in the main window.
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kOverlayLabel = "overlay";
inline constexpr std::string_view kWebAppViewLabel = "quillor";

}  // namespace quillor::manifest
