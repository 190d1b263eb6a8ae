/*
 * Turns capabilities into grants per command key and decides page calls against them. Adding a
 * capability compiles its label and URL patterns, expands its permission references through the
 * manifest table and, once all of that has worked, appends the grants to an allowed and a denied
 * table. Deciding a call looks its key up in the denied table first, then in the allowed one, and
 * matches each grant against the caller's labels and parsed URL. One mutex guards both tables and
 * the list of added capabilities; the manifests are const and are read without it.
 */
#include "manifest/permission_authority.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "manifest/embedded_config.hpp"
#include "manifest/json_reader.hpp"
#include "manifest/local_origin.hpp"
#include "runtime/panic.hpp"

namespace quillor::manifest {
namespace {

// Shared by command_key, which builds keys, and is_plugin_command_key, which sorts them, so the
// two must keep agreeing on it.
constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kCoreGroupPrefix = "core:";

// "*" matches any run (also empty); with `single` set, "?" matches one character.
bool wildcard_match(std::string_view pattern, std::string_view text, bool single) {
  // `star` is the pattern position of the latest "*", `resume` the text position where the run it
  // swallows currently ends.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == text[t] || (single && pattern[p] == '?'))) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star starts with an empty run; the loop goes on with the pattern character after it.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and the rest is tried again. "a*bc"
      // on "abbc": "b" matches at 1, "c" fails at 2, so the run grows to one character and "bc"
      // then matches from 2.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so the pattern must be too, apart from stars standing for empty
  // runs: "main*" matches "main".
  return p == pattern.size();
}

// Builds the key decide() looks up, so it must equal the command name as a page sends it. The
// application's "get_settings" stays bare; "show" of "core:window" becomes "plugin:window|show"; a
// manifest without "core:" keeps its whole name as the group.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == kAppManifestName) return std::string(command);
  std::string_view group = manifest;
  if (group.starts_with(kCoreGroupPrefix)) group.remove_prefix(kCoreGroupPrefix.size());
  return fmt::format("{}{}|{}", kPluginPrefix, group, command);
}

// `permission` points into the manifest table, which must outlive this value; the authority's own
// table is const, so its entries stay put.
struct ResolvedPermission {
  std::string manifest;
  const PermissionDeclaration* permission;
};

// Expands one reference into permissions; sets stand for their members, resolved within the
// set's manifest unless a member names its manifest itself.
Result<void> expand(const ManifestTable& manifests, std::string_view reference,
                    std::string_view context_manifest, std::vector<ResolvedPermission>& out,
                    std::set<std::pair<std::string, std::string>>& seen, int depth) {
  // Bounds long chains of nested sets. Cycles end earlier, at the `seen` check below.
  if (depth > 16) return Err(fmt::format("permission set {} nests too deeply", reference));
  std::string manifest_name(context_manifest);
  std::string_view identifier = reference;
  // Manifest names contain colons themselves, so the last one splits: "core:window:allow-show"
  // gives manifest "core:window" and identifier "allow-show".
  if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    manifest_name = std::string(reference.substr(0, colon));
    identifier = reference.substr(colon + 1);
  }
  const auto m = manifests.find(manifest_name);
  if (m == manifests.end())
    return Err(fmt::format("unknown permission {}: no manifest {}", reference, manifest_name));
  // A permission reached by several routes is added once. The mark is set before members are
  // expanded, so a set that leads back to itself stops here instead of recursing.
  if (!seen.emplace(manifest_name, std::string(identifier)).second) return Ok();

  const PermissionManifest& manifest = m->second;
  // Permissions are looked up before sets, so a permission wins over a set of the same name.
  if (const auto p = manifest.permissions.find(identifier); p != manifest.permissions.end()) {
    out.push_back({manifest_name, &p->second});
    return Ok();
  }
  const PermissionSetDeclaration* set = nullptr;
  // The default set is stored apart from the named ones; without it, "default" is looked up like
  // other set names.
  if (identifier == "default" && manifest.default_set) {
    set = &*manifest.default_set;
  } else if (const auto s = manifest.permission_sets.find(identifier);
             s != manifest.permission_sets.end()) {
    set = &s->second;
  }
  if (set == nullptr) return Err(fmt::format("unknown permission {}", reference));
  for (const auto& member : set->members) {
    // The context becomes this set's manifest: a bare member of a "core:window" set means a
    // permission of "core:window", not of the application.
    if (auto r = expand(manifests, member, manifest_name, out, seen, depth + 1); !r)
      return Err(std::move(r).error().context(fmt::format("in permission set {}", reference)));
  }
  return Ok();
}

Result<std::vector<LabelPattern>> compile_all(const std::vector<std::string>& patterns) {
  std::vector<LabelPattern> out;
  for (const auto& text : patterns) {
    auto p = LabelPattern::compile(text);
    if (!p) return Err(std::move(p).error());
    out.push_back(std::move(p).value());
  }
  return out;
}

// An empty pattern list matches no label, so a grant without web-view patterns depends on its
// window patterns.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label,
                   std::string_view webview_label, const std::optional<UrlParts>& caller) {
  // A caller URL that did not parse matches no grant, local or remote.
  if (!caller) return false;
  if (grant.is_local()) {
    if (!is_local_page_url(*caller)) return false;
  } else if (!std::get<UrlPattern>(grant.origin).matches(*caller)) {
    return false;
  }
  // A matching web-view pattern is enough; the window label is then not looked at.
  if (any_matches(grant.webviews, webview_label)) return true;
  // With window pattern "main" and no web-view patterns, view "quillor" in window "main" matches a
  // remote grant but not a local one, because "quillor" itself does not match "main".
  if (!any_matches(grant.windows, window_label)) return false;
  // A local grant follows the view, not just the window around it: the web-app view inside a
  // local window must not inherit what the window's own page may do.
  return !grant.is_local() || any_matches(grant.windows, webview_label);
}

// The reader gathers problems while the fields are read; they come out at finish(), so a partly
// filled capability is not returned.
Result<Capability> capability_from_json(const Json& value) {
  detail::ObjectReader reader(value, "capability");
  Capability c;
  reader.field("identifier", c.identifier, detail::to_string);
  reader.field("description", c.description, detail::to_string);
  reader.field("windows", c.windows, detail::to_strings);
  reader.field("webviews", c.webviews, detail::to_strings);
  reader.field("local", c.local, detail::to_bool);
  reader.field("remoteUrls", c.remote_urls, detail::to_strings);
  reader.field("permissions", c.permissions, detail::to_strings);
  if (const Json* p = reader.optional_key("platforms")) {
    // Created before reading, so an empty list stays distinct from an absent key.
    c.platforms.emplace();
    if (auto problem = detail::to_strings(*p, *c.platforms, "capability.platforms"))
      reader.fail(*problem);
  }
  if (auto ok = reader.finish(); !ok) return Err(std::move(ok).error());
  return c;
}

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return Err("empty label pattern");
  LabelPattern p;
  p.text_ = std::string(pattern);
  return p;
}

bool LabelPattern::matches(std::string_view label) const {
  return wildcard_match(text_, label, /*single=*/true);
}

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  const auto bad = [&](std::string_view why) {
    return Err(fmt::format("invalid URL pattern {}: {}", pattern, why));
  };
  const auto sep = pattern.find("://");
  if (sep == std::string_view::npos || sep == 0) return bad("no scheme");
  const auto path_at = pattern.find('/', sep + 3);
  const std::string_view origin_text = pattern.substr(0, path_at);
  // Without a path the pattern covers the root page alone, since "/" holds no wildcard.
  const std::string_view path = path_at == std::string_view::npos ? "/" : pattern.substr(path_at);
  // In an origin "?" would begin a query and "@" would end user information, so both are refused
  // along with "*".
  if (origin_text.find_first_of("*?@") != std::string_view::npos)
    return bad("scheme, host and port must be exact");
  if (path.find_first_of("?#") != std::string_view::npos) return bad("only a path may follow");
  // The origin goes through the same parser as caller URLs, so matches() compares fields produced
  // in the same way.
  auto origin = parse_url(std::string(origin_text) + "/");
  if (!origin) return bad(origin.error().message());
  UrlPattern p;
  p.text_ = std::string(pattern);
  p.origin_ = std::move(origin).value();
  p.origin_.path = "/";
  p.path_pattern_ = std::string(path);
  return p;
}

bool UrlPattern::matches(const UrlParts& url) const {
  return url.scheme == origin_.scheme && url.host == origin_.host && url.port == origin_.port &&
         wildcard_match(path_pattern_, url.path, /*single=*/false);
}

namespace {

// The text is built into the program, so a failure to read it is a panic rather than an error for
// the caller.
Capability embedded_capability(std::string_view text, std::string_view what) {
  const auto value = parse_json_value(text);
  if (!value) panic(fmt::format("the {} capability is not valid JSON", what));
  auto c = capability_from_json(*value);
  if (!c) panic(fmt::format("reading the {} capability: {}", what, c.error().chain()));
  return std::move(c).value();
}

}  // namespace

Capability local_windows_capability() {
  return embedded_capability(embedded::local_windows_json(), "local windows'");
}

Capability web_app_capability(std::string_view origin) {
  // Parsed once, on the first call; each call then changes its own copy.
  static const Capability base = embedded_capability(embedded::web_app_json(), "web app's");
  Capability c = base;
  for (char ch : origin) {
    const bool alnum =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    c.identifier.push_back(alnum ? ch : '-');
  }
  // Replaces the pages named in the base text. `origin` must end without a slash, or the path
  // pattern would begin with "//".
  c.remote_urls = {std::string(origin) + "/*"};
  return c;
}

std::string command_not_allowed_text(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}
std::string command_not_found_text(std::string_view key) {
  return fmt::format("Command {} not found", key);
}

bool is_plugin_command_key(std::string_view key) {
  return key.starts_with(kPluginPrefix);
}

PermissionAuthority::PermissionAuthority(ManifestTable manifests)
    : manifests_(std::move(manifests)) {}

// Everything that can be refused for bad content is resolved into locals before the lock is taken,
// which is how a failed addition leaves the tables unchanged.
Result<void> PermissionAuthority::add_capability(const Capability& capability) {
  const auto fail = [&](Error e) {
    return Err(std::move(e).context(fmt::format("capability {}", capability.identifier)));
  };
  auto windows = compile_all(capability.windows);
  if (!windows) return fail(std::move(windows).error());
  auto webviews = compile_all(capability.webviews);
  if (!webviews) return fail(std::move(webviews).error());

  // Each command later gets one grant per entry: local pages plus two remote URLs make three.
  std::vector<GrantOrigin> origins;
  if (capability.local) origins.emplace_back(LocalPages{});
  for (const auto& text : capability.remote_urls) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) return fail(std::move(pattern).error());
    origins.emplace_back(std::move(pattern).value());
  }
  if (origins.empty()) return fail(Error("applies to no pages"));

  std::vector<ResolvedPermission> permissions;
  // Shared by all references of this capability, so overlapping sets do not produce the same grant
  // twice.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& reference : capability.permissions) {
    // A bare identifier always names a permission of the application's own manifest.
    if (auto r = expand(manifests_, reference, kAppManifestName, permissions, seen, 0); !r)
      return fail(std::move(r).error());
  }

  // The check for an earlier addition and the append happen under one lock, so two threads adding
  // the same capability cannot both append it.
  std::lock_guard lock(mutex_);
  for (const auto& earlier : capabilities_) {
    if (earlier.identifier != capability.identifier) continue;
    if (earlier == capability) return Ok();  // the same grant again adds nothing
    return fail(Error("already added with other content"));
  }
  for (const auto& resolved : permissions) {
    const auto add = [&](GrantTable& table, const std::vector<std::string>& commands) {
      for (const auto& command : commands) {
        // Several capabilities may grant the same command; their grants collect under one key.
        auto& grants = table[command_key(resolved.manifest, command)];
        for (const auto& origin : origins)
          grants.push_back(CommandGrant{std::nullopt, *windows, *webviews, origin});
      }
    };
    add(allowed_, resolved.permission->commands_allowed);
    add(denied_, resolved.permission->commands_denied);
  }
  capabilities_.push_back(capability);
  return Ok();
}

Result<std::vector<CommandGrant>> PermissionAuthority::decide(std::string_view key,
                                                              std::string_view window_label,
                                                              std::string_view webview_label,
                                                              std::string_view caller_url) const {
  std::optional<UrlParts> caller;
  // On failure `caller` stays empty, and no grant matches it.
  if (auto parsed = parse_url(caller_url)) caller = std::move(parsed).value();

  std::lock_guard lock(mutex_);
  // An empty list here means the call passes unchecked, unlike the error below when nothing
  // matches. While check_app_commands_ is true, as declared, bare keys go through the tables too.
  if (!check_app_commands_ && !is_plugin_command_key(key)) return std::vector<CommandGrant>{};
  // Denials come first: one that matches this caller refuses the call whatever the allowed table
  // holds. A denial for other labels or pages has no effect here.
  if (const auto d = denied_.find(key); d != denied_.end()) {
    for (const auto& grant : d->second)
      if (grant_matches(grant, window_label, webview_label, caller))
        return Err(command_not_allowed_text(key));
  }
  const auto a = allowed_.find(key);
  if (a == allowed_.end()) return Err(command_not_allowed_text(key));
  // Grants are copied, so the answer stays valid after the lock is released.
  std::vector<CommandGrant> matching;
  for (const auto& grant : a->second)
    if (grant_matches(grant, window_label, webview_label, caller)) matching.push_back(grant);
  // The key is known but not granted to this caller; the message is the same as for an unknown
  // key.
  if (matching.empty()) return Err(command_not_allowed_text(key));
  return matching;
}

// Counts command keys, not grants; one key can hold several.
std::size_t PermissionAuthority::allowed_key_count() const {
  std::lock_guard lock(mutex_);
  return allowed_.size();
}

std::size_t PermissionAuthority::denied_key_count() const {
  std::lock_guard lock(mutex_);
  return denied_.size();
}

std::vector<std::string> PermissionAuthority::allowed_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(allowed_.size());
  for (const auto& [key, grants] : allowed_) keys.push_back(key);
  return keys;
}

std::vector<CommandGrant> PermissionAuthority::allowed_grants(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = allowed_.find(key);
  return it == allowed_.end() ? std::vector<CommandGrant>{} : it->second;
}

bool PermissionAuthority::same_grants_as(const PermissionAuthority& other) const {
  // Must come before the lock: with one object both mutexes are the same, and a std::mutex may not
  // be locked twice by one thread.
  if (this == &other) return true;
  // Takes both mutexes without deadlock, even if another thread compares the same two objects the
  // other way round.
  std::scoped_lock lock(mutex_, other.mutex_);
  // Grants are compared in order, so the same capabilities added in another order can differ. The
  // capability list itself is not compared.
  return manifests_ == other.manifests_ && allowed_ == other.allowed_ && denied_ == other.denied_ &&
         check_app_commands_ == other.check_app_commands_;
}

}  // namespace quillor::manifest
