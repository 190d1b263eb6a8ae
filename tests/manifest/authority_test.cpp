/*
 * Checks the permission layer that decides which commands a view may call. Manifests list an allow
 * and a deny permission for each command; a capability picks permissions for certain windows,
 * views and pages, and adding it to an authority turns it into grants stored under command keys. A
 * call is then decided from its key, window label, view label and page URL. Most authority tests
 * start with the local windows' capability alone and some add the web application's afterwards, so
 * the key counts 131 and 134 recur and must change together.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "manifest/app_context.hpp"
#include "manifest/local_origin.hpp"
#include "manifest/permission_authority.hpp"

namespace quillor::manifest {
namespace {

// Has no slash at the end, since the tests append a path, a port or a slash of their own.
constexpr std::string_view kAppOrigin = "https://app.quillor.example";

// The web application's capability as the bridge grant builds it.
Capability bridge_capability(std::string_view origin) {
  return web_app_capability(origin);
}

// Every call builds a new authority, because adding a capability changes it and one test's grants
// must not show up in another. The check inside is an EXPECT since gtest's ASSERT macros can't be
// used in a function that returns a value.
std::shared_ptr<PermissionAuthority> fresh_authority() {
  auto authority = std::make_shared<PermissionAuthority>(build_manifest_table());
  EXPECT_TRUE(authority->add_capability(local_windows_capability()).ok());
  return authority;
}

const std::string kLocalIndex = std::string(kLocalPageOrigin) + "/index.html";
// Path, query and fragment are there on purpose: none of them may disturb the match with the
// granted origin.
const std::string kAppPage = std::string(kAppOrigin) + "/patients/12?tab=notes#top";

TEST(PermissionManifests, CountsPerManifestAndTheirDefaultSets) {
  const ManifestTable table = build_manifest_table();
  struct Row {
    std::string name;
    std::size_t permissions;
    std::optional<std::size_t> default_members;
  };
  // The permission count is twice the number of commands, so 156 for core:window means 78
  // commands. No default set (nullopt) differs from an empty one (0): the application's own
  // manifest has none, while global-shortcut has one that grants nothing. The manifest "core" has
  // no permissions of its own; its default set has nine members, as many as there are "core:"
  // groups in these rows.
  const std::vector<Row> rows = {
      {"__app-acl__", 60, std::nullopt},
      {"autostart", 6, 3},
      {"core", 0, 9},
      {"core:app", 30, 8},
      {"core:event", 8, 4},
      {"core:image", 10, 5},
      {"core:menu", 44, 22},
      {"core:path", 16, 8},
      {"core:resources", 2, 1},
      {"core:tray", 24, 12},
      {"core:webview", 36, 4},
      {"core:window", 156, 28},
      {"deep-link", 8, 1},
      {"global-shortcut", 10, 0},
      {"updater", 8, 4},
  };
  // Together with the lookup of each row below, equal sizes rule out a manifest that the rows
  // don't list.
  EXPECT_EQ(table.size(), rows.size());
  std::size_t total = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto it = table.find(row.name);
    ASSERT_NE(it, table.end());
    const PermissionManifest& m = it->second;
    EXPECT_EQ(m.permissions.size(), row.permissions);
    total += m.permissions.size();
    ASSERT_EQ(m.default_set.has_value(), row.default_members.has_value());
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), *row.default_members);
    }
    EXPECT_TRUE(m.permission_sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    std::size_t allows = 0;
    for (const auto& [id, p] : m.permissions) {
      // The map key repeats the permission's own identifier, and the two must not drift apart.
      EXPECT_EQ(id, p.identifier);
      const bool allow = id.starts_with("allow-");
      allows += allow ? 1 : 0;
      // Each permission names exactly one command and nothing else.
      ASSERT_EQ((allow ? p.commands_allowed : p.commands_denied).size(), 1u) << id;
      EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty()) << id;
      // The identifier must also follow from the command name, so a permission that names the
      // wrong command fails here even when its form is right.
      EXPECT_EQ(id, (allow ? allow_permission_id(p.commands_allowed[0])
                           : deny_permission_id(p.commands_denied[0])));
      EXPECT_FALSE(p.description || p.scope_allowed || p.scope_denied || p.platforms || p.version)
          << id;
    }
    // Half of the permissions allow and half deny. For core:menu that is 22 allows out of 44.
    EXPECT_EQ(allows * 2, m.permissions.size());
  }
  EXPECT_EQ(total, 418u);
}

TEST(PermissionManifests, DefaultSetsAndIdentifiersThatMatter) {
  const ManifestTable table = build_manifest_table();
  // Every underscore turns into a hyphen, not only the first.
  EXPECT_EQ(allow_permission_id("open_permission_settings"), "allow-open-permission-settings");
  // The deny identifiers go through the same replacement of underscores as the allow ones.
  EXPECT_TRUE(table.at("__app-acl__").permissions.contains("deny-open-permission-settings"));

  // These four exist but are not in the default set, so a capability has to name them one by one.
  // They are why the local windows end up with 32 window commands although the default set has 28
  // members.
  const auto& window_default = table.at("core:window").default_set->members;
  for (const char* single :
       {"allow-show", "allow-hide", "allow-set-focus", "allow-set-ignore-cursor-events"}) {
    EXPECT_EQ(std::count(window_default.begin(), window_default.end(), single), 0) << single;
    EXPECT_TRUE(table.at("core:window").permissions.contains(single)) << single;
  }
  // Developer tools come with the default set, and the decision table below expects the local
  // windows to reach them.
  const auto& webview_default = table.at("core:webview").default_set->members;
  EXPECT_NE(
      std::find(webview_default.begin(), webview_default.end(), "allow-internal-toggle-devtools"),
      webview_default.end());
  EXPECT_EQ(table.at("deep-link").default_set->members,
            std::vector<std::string>{"allow-get-current"});
  // Listed order, not alphabetical.
  EXPECT_EQ(table.at("updater").default_set->members,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                      "allow-download-and-install"}));
  // Taking this default set opens no shortcut command. The decision table below expects both
  // register commands to be refused.
  EXPECT_TRUE(table.at("global-shortcut").default_set->members.empty());
  // The same identifier lives in several manifests.
  for (const char* name : {"autostart", "core:menu", "core:window"})
    EXPECT_TRUE(table.at(name).permissions.contains("allow-is-enabled")) << name;
}

TEST(PermissionManifests, EveryDefaultSetResolves) {
  const ManifestTable table = build_manifest_table();
  for (const auto& [name, manifest] : table) {
    // The application's own manifest has no default set to resolve.
    if (!manifest.default_set) continue;
    SCOPED_TRACE(name);
    // A new authority for each manifest lets the identifier "probe" be used again; one authority
    // would refuse the same identifier with other content.
    PermissionAuthority authority(table);
    Capability c;
    c.identifier = "probe";
    c.windows = {"probe"};
    c.local = true;
    // Manifest names may hold a colon themselves, as in "core:window:default", so the permission
    // name is what follows the last colon.
    c.permissions = {name + ":default"};
    const auto added = authority.add_capability(c);
    EXPECT_TRUE(added.ok()) << (added.ok() ? "" : added.error().chain());
  }
}

// Adds up the local windows' grants by command group, so a permission gained or lost shows up in
// its own group as well as in the total.
TEST(PermissionAuthority, LocalWindowsResolveTo131SingleLocalGrants) {
  const auto authority = fresh_authority();
  EXPECT_TRUE(authority->check_app_commands());
  EXPECT_EQ(authority->allowed_key_count(), 131u);
  // The capability brings in allow permissions only, so the denied side stays empty.
  EXPECT_EQ(authority->denied_key_count(), 0u);

  std::map<std::string, std::size_t> by_group;
  for (const auto& key : authority->allowed_keys()) {
    const auto grants = authority->allowed_grants(key);
    // Both windows share a single grant with two labels; there is not one grant for each window.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].is_local()) << key;
    EXPECT_FALSE(grants[0].scope.has_value());
    ASSERT_EQ(grants[0].windows.size(), 2u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_EQ(grants[0].windows[1].text(), "overlay");
    // The grant names windows and no views. That does not open it to every view in those windows:
    // the decision table refuses a view "main2" or "quillor" inside window "main" on a local page.
    EXPECT_TRUE(grants[0].webviews.empty());
    // For "plugin:window|show" the bar is at index 13, and the first 14 characters give the group
    // "plugin:window|". An own command has no bar; its search result is then left unused because
    // the conditional picks "own".
    const auto bar = key.find('|');
    by_group[is_plugin_command_key(key) ? key.substr(0, bar + 1) : "own"]++;
  }
  // The groups add up to 131: 27 own commands and 104 of plug-ins. The application's manifest has
  // 60 permissions and so 30 own commands; the three not granted here are the ones that the web
  // application's capability adds.
  const std::map<std::string, std::size_t> expected = {{"own", 27},
                                                       {"plugin:app|", 8},
                                                       {"plugin:autostart|", 3},
                                                       {"plugin:deep-link|", 1},
                                                       {"plugin:event|", 4},
                                                       {"plugin:image|", 5},
                                                       {"plugin:menu|", 22},
                                                       {"plugin:path|", 8},
                                                       {"plugin:resources|", 1},
                                                       {"plugin:tray|", 12},
                                                       {"plugin:updater|", 4},
                                                       {"plugin:webview|", 4},
                                                       {"plugin:window|", 32}};
  EXPECT_EQ(by_group, expected);
}

// One call and what the authority answers before and after the web application's grant.
struct CallRow {
  std::string name;
  std::string key;
  std::string window;
  std::string webview;
  std::string url;
  // No row goes from true to false, since a further capability adds grants and takes none away.
  bool before;
  bool after;
};

// A call passes only if key, window, view and page all fit one and the same grant. The web-app
// view sits inside window "main", so page origin and view label are all that separate it from the
// local grants of that window.
TEST(PermissionAuthority, DecidesCallsBeforeAndAfterTheBridgeGrant) {
  const std::string app = std::string(kAppOrigin);
  const std::vector<CallRow> rows = {
      // The local views and the overlay.
      {"overlay reads settings", "get_settings", "overlay", "overlay", kLocalIndex, true, true},
      {"main view reads settings", "get_settings", "main", "main", kLocalIndex, true, true},
      {"main view at the bare origin", "get_auth_status", "main", "main",
       std::string(kLocalPageOrigin), true, true},
      {"main view reloads the web app", "shell_reload_quillor", "main", "main", kLocalIndex, true,
       true},
      {"overlay listens", "plugin:event|listen", "overlay", "overlay", kLocalIndex, true, true},
      {"local view may not transfer", "ehr_transfer", "main", "main", kLocalIndex, false, false},
      {"overlay may not report a web session", "auth_web_session", "overlay", "overlay",
       kLocalIndex, false, false},
      {"local view may not ask the active EHR", "ehr_get_active", "main", "main", kLocalIndex,
       false, false},
      {"local view showing a remote page", "get_settings", "main", "main", app + "/", false, false},
      // The web-app view "quillor" inside window "main".
      {"web app reads settings", "get_settings", "main", "quillor", kAppPage, false, true},
      {"web app transfers a note", "ehr_transfer", "main", "quillor", kAppPage, false, true},
      {"web app listens", "plugin:event|listen", "main", "quillor", kAppPage, false, true},
      {"web app unlistens", "plugin:event|unlisten", "main", "quillor", kAppPage, false, true},
      {"web app may not emit", "plugin:event|emit", "main", "quillor", kAppPage, false, false},
      {"web app may not read snippets", "get_snippets", "main", "quillor", kAppPage, false, false},
      {"web app may not open URLs", "open_url", "main", "quillor", kAppPage, false, false},
      {"web app may not reload itself", "shell_reload_quillor", "main", "quillor", kAppPage, false,
       false},
      {"web app may not show windows", "plugin:window|show", "main", "quillor", kAppPage, false,
       false},
      {"web app on another origin", "get_settings", "main", "quillor",
       "https://login.example.org/authorize", false, false},
      {"web app shown a local page", "get_settings", "main", "quillor", kLocalIndex, false, false},
      {"web app shown a local page, window command", "plugin:window|show", "main", "quillor",
       kLocalIndex, false, false},
      // Remote URLs are matched on scheme, host and port, not on text.
      {"origin only, as in the Origin header", "get_settings", "main", "quillor", app, false, true},
      {"explicit default port", "get_settings", "main", "quillor",
       "https://app.quillor.example:443/x", false, true},
      {"host in capitals", "get_settings", "main", "quillor", "HTTPS://APP.QUILLOR.EXAMPLE/", false,
       true},
      {"longer host with the same prefix", "get_settings", "main", "quillor",
       "https://app.quillor.example.evil.test/", false, false},
      {"app origin as user name", "get_settings", "main", "quillor",
       "https://app.quillor.example@evil.test/", false, false},
      {"other port", "get_settings", "main", "quillor", "https://app.quillor.example:8443/", false,
       false},
      {"plain http", "get_settings", "main", "quillor", "http://app.quillor.example/", false,
       false},
      {"opaque origin", "get_settings", "main", "quillor", "null", false, false},
      {"no URL", "get_settings", "main", "quillor", "", false, false},
      // Look-alike labels and local origins.
      {"window label in capitals", "get_settings", "Main", "Main", kLocalIndex, false, false},
      {"label that begins with main", "get_settings", "main2", "main2", kLocalIndex, false, false},
      {"foreign view in window main", "get_settings", "main", "main2", kLocalIndex, false, false},
      {"view main in a foreign window", "get_settings", "settings", "main", kLocalIndex, false,
       false},
      {"local scheme, other host", "get_settings", "main", "main",
       "quillor-local://localhost.evil/index.html", false, false},
      {"local scheme with a port", "get_settings", "main", "main",
       "quillor-local://localhost:8080/index.html", false, false},
      {"local scheme with a user", "get_settings", "main", "main",
       "quillor-local://app@localhost/index.html", false, false},
      {"app origin in a local window", "get_settings", "overlay", "overlay", app + "/", false,
       false},
      // Key spellings: keys match byte for byte.
      {"own command with hyphens", "get-settings", "main", "main", kLocalIndex, false, false},
      {"window group in capitals", "plugin:Window|show", "overlay", "overlay", kLocalIndex, false,
       false},
      {"unknown own command", "no_such_command", "main", "main", kLocalIndex, false, false},
      // Shell and plug-in commands.
      {"overlay shows itself", "plugin:window|show", "overlay", "overlay", kLocalIndex, true, true},
      {"overlay hides itself", "plugin:window|hide", "overlay", "overlay", kLocalIndex, true, true},
      {"overlay focuses", "plugin:window|set_focus", "overlay", "overlay", kLocalIndex, true, true},
      {"overlay ignores the mouse", "plugin:window|set_ignore_cursor_events", "overlay", "overlay",
       kLocalIndex, true, true},
      {"window query", "plugin:window|inner_size", "main", "main", kLocalIndex, true, true},
      {"window close", "plugin:window|close", "overlay", "overlay", kLocalIndex, false, false},
      {"window resize", "plugin:window|set_size", "overlay", "overlay", kLocalIndex, false, false},
      {"window drag", "plugin:window|start_dragging", "main", "main", kLocalIndex, false, false},
      {"updater install", "plugin:updater|install", "main", "main", kLocalIndex, true, true},
      {"autostart enable", "plugin:autostart|enable", "main", "main", kLocalIndex, true, true},
      {"dev tools", "plugin:webview|internal_toggle_devtools", "main", "main", kLocalIndex, true,
       true},
      {"deep-link current", "plugin:deep-link|get_current", "overlay", "overlay", kLocalIndex, true,
       true},
      {"deep-link register", "plugin:deep-link|register", "main", "main", kLocalIndex, false,
       false},
      {"global shortcut register", "plugin:global-shortcut|register", "main", "main", kLocalIndex,
       false, false},
      {"global shortcut register_all", "plugin:global-shortcut|register_all", "overlay", "overlay",
       kLocalIndex, false, false},
      {"resources close", "plugin:resources|close", "overlay", "overlay", kLocalIndex, true, true},
  };

  // Both passes use the same authority, so the pass without the grant has to run first.
  const auto authority = fresh_authority();
  const auto check = [&](bool after) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name + (after ? " (after the grant)" : " (before the grant)"));
      const auto answer = authority->decide(row.key, row.window, row.webview, row.url);
      const bool expected = after ? row.after : row.before;
      // In this lambda a failed ASSERT ends only the current pass; the test then goes on to the
      // next step. It also keeps the branches below from reading an error out of a success.
      ASSERT_EQ(answer.ok(), expected);
      if (answer.ok()) {
        // A permitted call returns the grants that matched, so success with an empty list would be
        // a contradiction.
        EXPECT_FALSE(answer->empty());
      } else {
        // An unknown command gets the same text as a known one that is refused, and the key is
        // repeated just as the caller wrote it.
        EXPECT_EQ(answer.error().message(), "Command " + row.key + " not allowed by ACL");
      }
    }
  };
  check(false);
  ASSERT_TRUE(authority->add_capability(bridge_capability(kAppOrigin)).ok());
  check(true);
}

TEST(PermissionAuthority, BridgeGrantAddsThreeKeysAndSecondGrantAddsNothing) {
  const auto authority = fresh_authority();
  ASSERT_EQ(authority->allowed_key_count(), 131u);
  const Capability bridge = bridge_capability(kAppOrigin);
  // Every character of the origin that is not a letter or digit becomes a hyphen, so "://" turns
  // into three.
  EXPECT_EQ(bridge.identifier, "quillor-web-https---app-quillor-example");
  ASSERT_TRUE(authority->add_capability(bridge).ok());
  // 131 local keys and three that only the web application may call.
  EXPECT_EQ(authority->allowed_key_count(), 134u);

  std::map<std::size_t, std::size_t> keys_by_grant_count;
  for (const auto& key : authority->allowed_keys())
    keys_by_grant_count[authority->allowed_grants(key).size()]++;
  // The 22 keys with two grants are shared by the local windows and the web application. The 112
  // with one are 109 that only the local windows have and three that only the web application has.
  // The web application thus holds 25 keys in all.
  EXPECT_EQ(keys_by_grant_count, (std::map<std::size_t, std::size_t>{{1, 112}, {2, 22}}));

  const auto shared = authority->allowed_grants("get_settings");
  // Grants stay in the order in which they were added, so the local one comes first.
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_TRUE(shared[0].is_local());
  EXPECT_FALSE(shared[1].is_local());
  EXPECT_EQ(std::get<UrlPattern>(shared[1].origin).text(), "https://app.quillor.example/*");
  for (const char* only_web : {"auth_web_session", "ehr_get_active", "ehr_transfer"}) {
    const auto grants = authority->allowed_grants(only_web);
    ASSERT_EQ(grants.size(), 1u) << only_web;
    EXPECT_FALSE(grants[0].is_local());
    // The web application's grant is bound to the view label and leaves the window open, the
    // reverse of the local grants.
    EXPECT_TRUE(grants[0].windows.empty());
    ASSERT_EQ(grants[0].webviews.size(), 1u);
    EXPECT_EQ(grants[0].webviews[0].text(), "quillor");
  }

  // The very same capability again changes nothing.
  ASSERT_TRUE(authority->add_capability(bridge).ok());
  // Same identifier and same content counts as success without effect. A second grant under
  // get_settings would show in the next check, though not in this count.
  EXPECT_EQ(authority->allowed_key_count(), 134u);
  EXPECT_EQ(authority->allowed_grants("get_settings").size(), 2u);
  // The web application still gets nothing of the local windows' grants.
  EXPECT_FALSE(authority->decide("get_profile", "main", "quillor", kAppPage).ok());
  // The local windows keep their access alongside the web application's grant.
  EXPECT_TRUE(authority->decide("get_settings", "overlay", "overlay", kLocalIndex).ok());

  // A second origin (a port counts) gets a grant of its own, named with the port digits.
  const Capability dev = bridge_capability("http://localhost:5173");
  EXPECT_EQ(dev.identifier, "quillor-web-http---localhost-5173");
  ASSERT_TRUE(authority->add_capability(dev).ok());
  // The second origin asks for the same commands, so no key is new; only the grants under each key
  // grow, from two to three for get_settings.
  EXPECT_EQ(authority->allowed_key_count(), 134u);
  EXPECT_EQ(authority->allowed_grants("get_settings").size(), 3u);
  EXPECT_TRUE(authority->decide("get_settings", "main", "quillor", "http://localhost:5173/").ok());
  // The port is part of the origin: 5173 was granted and 5174 was not.
  EXPECT_FALSE(authority->decide("get_settings", "main", "quillor", "http://localhost:5174/").ok());
}

// Adding a capability is all or nothing: one bad permission, pattern or label refuses the whole,
// including the parts that are valid.
TEST(PermissionAuthority, FailedAdditionLeavesTheAuthorityUnchanged) {
  struct Row {
    std::string name;
    Capability capability;
    std::string error_part;
  };
  const Capability good = bridge_capability(kAppOrigin);
  // Copies the working capability and changes one thing in it, so each row has a single reason to
  // fail.
  auto with = [&](auto change) {
    Capability c = good;
    change(c);
    return c;
  };
  // The bad permissions are appended after good ones, so an authority that stored grants while
  // still resolving names would be caught. A bare name is looked up among the application's own
  // permissions, which is why "allow-show" is unknown there although core:window has it. The
  // capability is not a local one, so without remote URLs it applies to no page.
  const std::vector<Row> rows = {
      {"unknown own permission",
       with([](Capability& c) { c.permissions.push_back("allow-no-such-command"); }),
       "unknown permission allow-no-such-command"},
      {"unknown manifest",
       with([](Capability& c) { c.permissions.push_back("core:nothing:allow-x"); }),
       "no manifest core:nothing"},
      {"window permission named bare",
       with([](Capability& c) { c.permissions.push_back("allow-show"); }),
       "unknown permission allow-show"},
      {"wildcard host", with([](Capability& c) { c.remote_urls = {"https://*.example.com/*"}; }),
       "invalid URL pattern"},
      {"pattern without scheme", with([](Capability& c) { c.remote_urls = {"app.example/*"}; }),
       "invalid URL pattern"},
      {"no pages at all", with([](Capability& c) { c.remote_urls.clear(); }),
       "applies to no pages"},
      {"empty label", with([](Capability& c) { c.webviews = {""}; }), "empty label pattern"},
  };
  const auto authority = fresh_authority();
  // The working capability goes in first, so the state to be preserved is known: 134 keys and two
  // grants for get_settings.
  ASSERT_TRUE(authority->add_capability(good).ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Capability c = row.capability;
    c.identifier += "-" + row.name;  // so only the broken part can fail
    const auto added = authority->add_capability(c);
    ASSERT_FALSE(added.ok());
    EXPECT_NE(added.error().chain().find(row.error_part), std::string::npos)
        << added.error().chain();
    // Both numbers are needed. The good permissions of a refused capability have keys already, so
    // a partial addition would leave 134 unchanged and show only as a third grant for
    // get_settings.
    EXPECT_EQ(authority->allowed_key_count(), 134u);
    EXPECT_EQ(authority->allowed_grants("get_settings").size(), 2u);
  }
  // The same identifier with other content is refused, not merged.
  Capability other = good;
  // get_profile is granted to the local windows but not to the web application, so a merge would
  // be visible in the decision below.
  other.permissions = {"allow-get-profile"};
  EXPECT_FALSE(authority->add_capability(other).ok());
  EXPECT_FALSE(authority->decide("get_profile", "main", "quillor", kAppPage).ok());
}

TEST(PermissionAuthority, ErrorTextsAndKeyKinds) {
  EXPECT_EQ(command_not_allowed_text("plugin:window|close"),
            "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(command_not_found_text("no_such"), "Command no_such not found");
  EXPECT_TRUE(is_plugin_command_key("plugin:event|listen"));
  EXPECT_FALSE(is_plugin_command_key("get_settings"));
  // The prefix is matched in lower case only, so this key counts as an own command.
  EXPECT_FALSE(is_plugin_command_key("Plugin:event|listen"));
}

// Every key is tried from both windows, because the two local pages rely on the same grant.
TEST(PermissionAuthority, EveryCommandOfTheLocalPagesIsGranted) {
  const auto authority = fresh_authority();
  for (const char* key : {"get_settings", "get_auth_status", "list_microphones",
                          "shell_reload_quillor", "plugin:event|listen", "plugin:event|unlisten"}) {
    EXPECT_TRUE(authority->decide(key, "main", "main", kLocalIndex).ok()) << key;
    EXPECT_TRUE(authority->decide(key, "overlay", "overlay", kLocalIndex).ok()) << key;
  }
}

TEST(LabelPattern, Wildcards) {
  struct Row {
    std::string pattern, label;
    bool match;
  };
  // A pattern must cover the whole label, and letter case counts. "*" stands for any run of
  // characters, even none, and "?" for exactly one, so "?" does not match an empty label. In
  // "o*r*y" against "overlay" the stars take "ve" and "la".
  const std::vector<Row> rows = {
      {"main", "main", true}, {"main", "Main", false},   {"main", "main2", false},
      {"main", "mai", false}, {"main*", "main2", true},  {"ma?n", "main", true},
      {"*", "", true},        {"*lay", "overlay", true}, {"o*r*y", "overlay", true},
      {"?", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pattern + " ~ " + row.label);
    // The compiled pattern is used without checking for an error, so a row may only hold a pattern
    // that compiles.
    EXPECT_EQ(LabelPattern::compile(row.pattern)->matches(row.label), row.match);
  }
}

}  // namespace
}  // namespace quillor::manifest
