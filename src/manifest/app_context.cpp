/*
 * Assembles the start-up context in one pass. The configuration comes first because the package
 * name and version are read out of it; the page table and the permission authority follow, and the
 * authority receives the local windows' capability before the context is returned. A step that
 * yields an error panics, so no caller gets a half-filled context.
 */
#include "manifest/app_context.hpp"

#include "runtime/panic.hpp"

namespace quillor::manifest {
namespace {

constexpr std::string_view kAuthors = "";
constexpr std::string_view kDescription =
    "Quillor \u2014 the Quillor web app with system-wide medical dictation and journal transfer";
constexpr std::string_view kPackageName = "quillor-dictate-desktop";

// Unwraps a result, or panics with `what` in front of the error chain so that the message names
// the failed step.
template <class T>
T or_panic(Result<T> result, std::string_view what) {
  if (!result) panic(std::string(what) + ": " + result.error().chain());
  return std::move(result).value();
}

}  // namespace

AppContext build_app_context(EmbeddedAssetTable pages) {
  AppContext context;
  context.configuration =
      or_panic(build_app_configuration(), "building the application configuration");
  context.pages = std::make_shared<const EmbeddedAssetTable>(pages);

  context.package.name = context.configuration.product_name.value_or("");
  context.package.version =
      or_panic(SemanticVersion::parse(context.configuration.version.value_or("")),
               "reading the application version");
  context.package.authors = kAuthors;
  context.package.description = kDescription;
  context.package.package_name = kPackageName;

  context.authority = std::make_shared<PermissionAuthority>(build_manifest_table());
  auto granted = context.authority->add_capability(local_windows_capability());
  if (!granted) panic("granting the local windows: " + granted.error().chain());

  context.window_icon = default_window_icon();
  return context;
}

AppContext build_app_context() {
  return build_app_context(embedded_asset_table());
}

}  // namespace quillor::manifest
