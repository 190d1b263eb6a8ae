#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "manifest/page_request.hpp"
#include "manifest/permission_authority.hpp"
#include "manifest/url.hpp"
#include "manifest/window_declaration.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::manifest {

struct FileAccessSettings {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
  friend bool operator==(const FileAccessSettings&, const FileAccessSettings&) = default;
};

struct SecuritySettings {
  std::optional<std::string> content_policy;      // absent: pages carry no content policy
  std::optional<std::string> dev_content_policy;  // absent
  bool freeze_object_prototype = false;
  bool disable_policy_rewrite = false;
  FileAccessSettings file_access;
  std::optional<std::string> isolation;         // folder of an isolating frame; absent
  std::vector<Capability> inline_capabilities;  // empty; local-windows goes to the authority
  std::optional<std::vector<HttpHeader>> response_headers;  // absent

  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
};

struct MenuBarIconDeclaration {
  std::string id;
  std::string icon_path;
  std::optional<std::string> tooltip;
  friend bool operator==(const MenuBarIconDeclaration&, const MenuBarIconDeclaration&) = default;
};

struct ApplicationSettings {
  std::vector<WindowDeclaration> windows;  // only the overlay; setup makes the main window
  SecuritySettings security;
  std::optional<MenuBarIconDeclaration> menu_bar_icon;  // absent: setup builds the tray itself
  bool private_platform_api = true;
  bool global_script_object = false;
  bool toolkit_app_id = false;
  friend bool operator==(const ApplicationSettings&, const ApplicationSettings&) = default;
};

struct BuildSettings {
  std::string dev_server_text;  // "http://localhost:1420/"; the built program never contacts it
  UrlParts dev_server_url;
  std::string pages_dir;  // the page build output, relative to config/
  friend bool operator==(const BuildSettings&, const BuildSettings&) = default;
};

struct WindowSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct DiskImageSettings {
  WindowSize window_size;
  LogicalPosition app_position;
  LogicalPosition applications_folder_position;
  std::optional<LogicalPosition> window_position;
  std::optional<std::string> background;
  friend bool operator==(const DiskImageSettings&, const DiskImageSettings&) = default;
};

// Read only when the application is packaged; the running program uses none of it.
struct PackagingSettings {
  std::vector<std::string> icons;
  std::string macos_minimum_system_version;
  bool macos_hardened_runtime = false;
  DiskImageSettings macos_disk_image;
  std::string ios_minimum_system_version;
  friend bool operator==(const PackagingSettings&, const PackagingSettings&) = default;
};

// Host plug-in name to its settings value: "deep-link" and "updater".
using PluginSettings = std::unordered_map<std::string, Json>;

struct AppConfiguration {
  std::optional<std::string> product_name;  // "Quillor"
  std::optional<std::string> version;       // "0.3.4"
  std::string identifier;                   // "com.quillor.dictate"
  ApplicationSettings app_settings;
  BuildSettings build_settings;
  PackagingSettings packaging;
  PluginSettings plugin_settings;
  friend bool operator==(const AppConfiguration&, const AppConfiguration&) = default;
};

// The configuration built into the program (config/app-configuration.json, with the update
// host and key of the build). Fails only if that constant text is broken.
Result<AppConfiguration> build_app_configuration();
// The same from a given JSON text (tests).
Result<AppConfiguration> app_configuration_from_json(std::string_view text);

// Plug-in settings the shell hands to its plug-ins.
// Desktop URL schemes of "deep-link" (["quillor-dictate"]).
std::vector<std::string> deep_link_schemes(const AppConfiguration& config);
// Update-check URLs of "updater": "https://<update host>/v1/update/stable/{{target}}/{{arch}}/
// {{current_version}}"; the updater fills the placeholders.
std::vector<std::string> update_endpoints(const AppConfiguration& config);
// Base64 text of the minisign public-key file that downloads are verified against.
std::string update_pubkey(const AppConfiguration& config);

}  // namespace quillor::manifest
