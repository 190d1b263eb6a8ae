#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::manifest {

// Name of the application's own manifest in the manifest table. A capability names its
// permissions by bare identifier ("allow-app-info"); any other manifest's by
// "<manifest>:<identifier>" ("core:event:allow-listen", "core:path:default").
inline constexpr std::string_view kAppManifestName = "__app-acl__";

struct PermissionDeclaration {
  std::string identifier;  // "allow-get-settings", "deny-get-settings"
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<Json>> scope_allowed;
  std::optional<std::vector<Json>> scope_denied;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;

  friend bool operator==(const PermissionDeclaration&, const PermissionDeclaration&) = default;
};

struct PermissionSetDeclaration {
  std::string identifier;  // "default"
  std::string description;
  std::vector<std::string> members;  // references, in their fixed order

  friend bool operator==(const PermissionSetDeclaration&,
                         const PermissionSetDeclaration&) = default;
};

struct PermissionManifest {
  std::optional<PermissionSetDeclaration> default_set;
  std::map<std::string, PermissionDeclaration, std::less<>> permissions;  // by identifier
  std::map<std::string, PermissionSetDeclaration, std::less<>> permission_sets;
  std::optional<Json> global_scope_schema;

  friend bool operator==(const PermissionManifest&, const PermissionManifest&) = default;
};

// Manifest name to manifest: "__app-acl__", "core", "core:window", "autostart", ...
using ManifestTable = std::map<std::string, PermissionManifest, std::less<>>;

// "allow-" / "deny-" plus the command name with every "_" turned into "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// The fifteen manifests of the program (built into it from config/permissions).
ManifestTable build_manifest_table();

// Builds a manifest table from manifest descriptions (the form of config/permissions): an
// array of {"name", "commands": [...], "default": [...] or absent}. Exposed for tests.
Result<ManifestTable> manifest_table_from_json(const Json& manifests);

}  // namespace quillor::manifest
