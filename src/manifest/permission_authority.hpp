#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/permissions.hpp"
#include "manifest/url.hpp"
#include "runtime/result.hpp"

namespace quillor::manifest {

// A window or web-view label pattern: "*" matches any run of characters, "?" any one character,
// everything else itself (letter case counts). "main" matches exactly "main".
class LabelPattern {
 public:
  static Result<LabelPattern> compile(std::string_view pattern);  // fails on an empty pattern
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const LabelPattern&, const LabelPattern&) = default;

 private:
  std::string text_;
};

// A remote page pattern such as "https://app.example.com/*". Scheme, host and port are compared
// on the parsed caller URL (never as a text prefix); the path is a wildcard pattern ("*" any
// run). Query and fragment of the caller do not matter. No wildcards in scheme, host or port.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);
  bool matches(const UrlParts& url) const;
  const std::string& text() const { return text_; }
  friend bool operator==(const UrlPattern&, const UrlPattern&) = default;

 private:
  std::string text_;
  UrlParts origin_;  // scheme, host, port of the pattern
  std::string path_pattern_;
};

// Local: pages of the local-page origin only. Remote: pages whose URL matches the pattern.
struct LocalPages {
  friend bool operator==(const LocalPages&, const LocalPages&) = default;
};
using GrantOrigin = std::variant<LocalPages, UrlPattern>;

struct CommandGrant {
  std::optional<std::uint64_t> scope;  // never set: no permission here carries scope values
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  GrantOrigin origin;

  bool is_local() const { return std::holds_alternative<LocalPages>(origin); }
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

// A capability as it is handed to the authority (the local windows' one at build, the web
// application's at run time).
struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;      // window-label patterns
  std::vector<std::string> webviews;     // web-view-label patterns
  bool local = false;                    // grants pages of the local-page origin
  std::vector<std::string> remote_urls;  // UrlPattern texts; one grant per pattern
  std::vector<std::string> permissions;  // references: "allow-app-info", "core:window:allow-show"
  std::optional<std::vector<std::string>> platforms;  // informational; all platforms when absent
  friend bool operator==(const Capability&, const Capability&) = default;
};

// The capability of the local windows "main" and "overlay" (from config/capabilities).
Capability local_windows_capability();
// The web app's grant for its origin (scheme://host[:port]): the list of config/capabilities/
// web-app.json for the web-app view, on pages of that origin only.
Capability web_app_capability(std::string_view origin);

// Error texts towards the calling page.
std::string command_not_allowed_text(std::string_view key);  // "Command {} not allowed by ACL"
std::string command_not_found_text(std::string_view key);    // "Command {} not found"

// True for keys of the shell's groups and plug-ins ("plugin:window|show"); false for the
// application's own commands ("get_settings"), which go to the command handler.
bool is_plugin_command_key(std::string_view key);

// The resolved grants that decide every command call from a page. One lock guards it: a call
// is decided wholly before or wholly after an addition. All members are thread-safe.
class PermissionAuthority {
 public:
  explicit PermissionAuthority(ManifestTable manifests);
  PermissionAuthority(const PermissionAuthority&) = delete;
  PermissionAuthority& operator=(const PermissionAuthority&) = delete;

  // Decides a call. `key` is the command name exactly as the page sent it; the labels are those
  // of the calling window and web view, and `caller_url` is the calling page's URL or origin as
  // the native side knows it (the committed URL or the request's Origin header), never what the
  // page's message claims. Answers the matching grants, or an error whose message is
  // "Command {key} not allowed by ACL".
  //
  // A grant matches when its origin matches (local: a URL of the local-page origin; remote: the
  // parsed URL matches its pattern) and its labels match: the web-view label matches one of its
  // web-view patterns, or the window label matches one of its window patterns — for a local
  // grant the web-view label must then match one of the window patterns too, so a foreign view
  // inside a local window ("quillor" in "main") never gets local grants.
  Result<std::vector<CommandGrant>> decide(std::string_view key, std::string_view window_label,
                                           std::string_view webview_label,
                                           std::string_view caller_url) const;

  // Resolves the capability against the manifest table and appends its grants. All or
  // nothing: on failure (unknown manifest, permission or set, a bad label or URL pattern, a
  // capability for no pages, an identifier already added with other content) the authority is
  // unchanged. Adding the very same capability again adds nothing and succeeds.
  Result<void> add_capability(const Capability& capability);

  // Read-only after construction.
  const ManifestTable& manifests() const { return manifests_; }
  bool check_app_commands() const { return check_app_commands_; }

  // Inspection (tests, diagnostics).
  std::size_t allowed_key_count() const;
  std::size_t denied_key_count() const;
  std::vector<std::string> allowed_keys() const;  // sorted
  std::vector<CommandGrant> allowed_grants(std::string_view key) const;
  bool same_grants_as(const PermissionAuthority& other) const;

 private:
  using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

  mutable std::mutex mutex_;
  const ManifestTable manifests_;
  GrantTable allowed_;
  GrantTable denied_;
  std::vector<Capability> capabilities_;  // as added, so a repeated addition adds nothing
  const bool check_app_commands_ = true;
};

}  // namespace quillor::manifest
