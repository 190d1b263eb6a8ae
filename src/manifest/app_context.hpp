#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/app_configuration.hpp"
#include "manifest/asset_table.hpp"
#include "manifest/permission_authority.hpp"
#include "manifest/semantic_version.hpp"
#include "runtime/result.hpp"

namespace quillor::manifest {

struct PackageIdentity {
  std::string name;          // "Quillor"
  SemanticVersion version;   // 0.3.4
  std::string_view authors;  // empty
  std::string_view description;
  std::string_view package_name;  // "quillor-dictate-desktop"
  friend bool operator==(const PackageIdentity&, const PackageIdentity&) = default;
};

// RGBA pixels, 4 bytes each (red, green, blue, alpha), rows from the top; width*height*4 bytes.
struct IconImage {
  std::span<const std::uint8_t> rgba;  // borrowed constant data
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const IconImage& a, const IconImage& b) {
    return a.width == b.width && a.height == b.height &&
           std::equal(a.rgba.begin(), a.rgba.end(), b.rgba.begin(), b.rgba.end());
  }
};

// Everything the window shell is handed once at start-up. Built once, then owned by the shell;
// only `authority` changes afterwards (the web application's grant), under its own lock.
// The other members are read-only and may be read from any thread.
struct AppContext {
  AppConfiguration configuration;
  PackageIdentity package;
  std::optional<IconImage> window_icon;                       // 32 x 32, 4096 bytes
  std::optional<std::vector<std::uint8_t>> application_icon;  // absent
  std::optional<IconImage> menu_bar_icon;  // absent: setup copies window_icon into the tray
  std::shared_ptr<PermissionAuthority> authority;
  std::shared_ptr<const EmbeddedAssetTable> pages;
  std::optional<std::vector<std::string>> plugin_page_scripts;  // absent
};

// Builds the context from the constants of the program and the given page table. A broken
// constant (configuration, version, manifests, capability) is a fatal error (quillor::panic);
// call it on the start-up thread, whose boundary reports it.
AppContext build_app_context(EmbeddedAssetTable pages);
// Same with the table embedded by the build.
AppContext build_app_context();

// The default window icon: the logo's arch in white on a dark-green rounded square.
IconImage default_window_icon();

}  // namespace quillor::manifest
