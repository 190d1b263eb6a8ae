/*
 * Builds the manifest table that permission references are resolved against. The two embedded JSON
 * texts, application and shell, are joined into one array, and each entry becomes a manifest with
 * one allow and one deny permission per command plus an optional default set. Errors travel up as
 * results until build_manifest_table, which panics on them.
 */
#include "manifest/permissions.hpp"

#include <algorithm>
#include <set>

#include "manifest/embedded_config.hpp"
#include "manifest/json_reader.hpp"
#include "runtime/panic.hpp"

namespace quillor::manifest {
namespace {

std::string hyphen_form(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

Result<Json> parse_constant(std::string_view text, std::string_view what) {
  auto value = parse_json_value(text);
  if (!value) return Err(std::string(what) + " is not valid JSON");
  return std::move(*value);
}

}  // namespace

std::string allow_permission_id(std::string_view command) {
  return "allow-" + hyphen_form(command);
}
std::string deny_permission_id(std::string_view command) {
  return "deny-" + hyphen_form(command);
}

// The first bad entry ends the build with an error; no partial table is returned.
Result<ManifestTable> manifest_table_from_json(const Json& manifests) {
  if (!manifests.is_array()) return Err("manifests: expected an array");
  ManifestTable table;
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    // The index in the label lets a problem be traced to its entry even when the name is what
    // failed to read.
    detail::ObjectReader reader(manifests[i], "manifests[" + std::to_string(i) + "]");
    std::string name;
    std::vector<std::string> commands;
    reader.field("name", name, detail::to_string);
    reader.field("commands", commands, detail::to_strings);
    std::optional<std::vector<std::string>> default_members;
    if (const Json* d = reader.optional_key("default")) {
      // Set only when the key is present, so an empty default list still makes a default set, one
      // that grants nothing.
      default_members.emplace();
      if (auto p = detail::to_strings(*d, *default_members, "default")) reader.fail(*p);
    }
    if (auto ok = reader.finish(); !ok) return Err(std::move(ok).error());

    PermissionManifest manifest;
    std::set<std::string> seen_commands;
    // Allow permissions first, then deny permissions, each in identifier order.
    std::sort(commands.begin(), commands.end());
    for (const auto& command : commands) {
      // Checked before the identifiers, so a repeated command is reported as such and not as a
      // repeated permission.
      if (!seen_commands.insert(command).second)
        return Err("manifest " + name + " lists command " + command + " twice");
      PermissionDeclaration allow;
      allow.identifier = allow_permission_id(command);
      allow.commands_allowed = {command};
      // Distinct commands can still collide here: "get_x" and "get-x" both give "allow-get-x".
      if (!manifest.permissions.emplace(allow.identifier, allow).second)
        return Err("manifest " + name + " has permission " + allow.identifier + " twice");
    }
    for (const auto& command : commands) {
      PermissionDeclaration deny;
      deny.identifier = deny_permission_id(command);
      deny.commands_denied = {command};
      if (!manifest.permissions.emplace(deny.identifier, deny).second)
        return Err("manifest " + name + " has permission " + deny.identifier + " twice");
    }
    // Without this, a reference to the manifest's "default" fails to resolve, as no named sets are
    // filled in here. The members are stored as plain text and not checked until a capability uses
    // them.
    if (default_members) {
      manifest.default_set = PermissionSetDeclaration{"default", "", std::move(*default_members)};
    }
    // emplace keeps the first entry, so a repeated name has to be caught through its result.
    if (!table.emplace(name, std::move(manifest)).second)
      return Err("manifest " + name + " is declared twice");
  }
  return table;
}

ManifestTable build_manifest_table() {
  auto build = [&]() -> Result<ManifestTable> {
    auto app = parse_constant(embedded::app_permissions_json(), "the application permissions");
    if (!app) return Err(std::move(app).error());
    auto shell = parse_constant(embedded::shell_permissions_json(), "the shell permissions");
    if (!shell) return Err(std::move(shell).error());
    // Checked before joining, because the loop below would otherwise walk something that is not a
    // list of manifests.
    if (!app->is_array() || !shell->is_array()) return Err("manifests: expected arrays");
    // One joined array means a name used in both texts is caught as a duplicate.
    Json all = *app;
    for (const auto& m : *shell) all.push_back(m);
    return manifest_table_from_json(all);
  };
  auto table = build();
  if (!table) panic("building the permission manifests: " + table.error().chain());
  return std::move(table).value();
}

}  // namespace quillor::manifest
