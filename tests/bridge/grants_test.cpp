// The command table, the application's permission manifest and both capabilities agree: every
// command the dispatcher handles is granted to some page, and every granted name exists.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bridge/commands.hpp"
#include "manifest/permission_authority.hpp"
#include "manifest/permissions.hpp"

namespace quillor::testing {
namespace {

using Strings = std::vector<std::string>;

// Cross-checks three tables that have to change together: the commands the dispatcher handles, the
// permissions the manifests declare and those the capabilities grant. grant_problems looks up each
// grant, with declares deciding for the shell's manifests, and gathers the commands that the
// application's permissions allow; it then reports each command left over. It returns its findings
// as text instead of asserting, so the second test can feed it a broken table and see the
// complaint. A new command therefore needs a table entry, a permission and a grant.
bool declares(const manifest::PermissionManifest& m, const std::string& id) {
  return m.permissions.count(id) > 0 || m.permission_sets.count(id) > 0 ||
         (id == "default" && m.default_set.has_value());
}

// What is wrong between a command table and the capabilities over a manifest table; empty when
// they agree.
Strings grant_problems(const Strings& commands, const std::vector<manifest::Capability>& caps,
                       const manifest::ManifestTable& manifests) {
  Strings problems;
  std::set<std::string> granted;
  const auto app = manifests.find(manifest::kAppManifestName);
  // Without this manifest no grant could be resolved and each command would be reported, so one
  // message replaces them all.
  if (app == manifests.end()) return {"no application manifest"};
  for (const auto& cap : caps) {
    for (const auto& ref : cap.permissions) {
      // The last colon splits the reference: "core:window:allow-fly" gives manifest "core:window"
      // and identifier "allow-fly". A reference without a colon belongs to the application's own
      // manifest.
      const auto colon = ref.rfind(':');
      if (colon == std::string::npos) {
        auto it = app->second.permissions.find(ref);
        if (it == app->second.permissions.end()) {
          problems.push_back(cap.identifier + " grants " + ref + ", which names no command");
          continue;
        }
        // One permission may allow several commands, so all of them are added.
        granted.insert(it->second.commands_allowed.begin(), it->second.commands_allowed.end());
        continue;
      }
      // Shell grants are checked for existence alone; their commands are not in the dispatcher's
      // table and do not count as granted.
      const auto m = manifests.find(ref.substr(0, colon));
      if (m == manifests.end() || !declares(m->second, ref.substr(colon + 1)))
        problems.push_back(cap.identifier + " grants " + ref + ", which no manifest declares");
    }
  }
  // Runs after all capabilities, because a command may be granted by any one of them.
  for (const auto& command : commands) {
    if (!granted.count(command)) problems.push_back(command + " is granted nowhere");
  }
  return problems;
}

Strings table_commands() {
  Strings out;
  for (const auto& [name, body] : bridge::command_table()) out.push_back(name);
  return out;
}

// The order matters: the test below adds its extra grant to the first one and expects
// `local-windows` in the message.
std::vector<manifest::Capability> program_capabilities() {
  return {manifest::local_windows_capability(),
          manifest::web_app_capability("https://app.example.org")};
}

TEST(CommandGrants, TableManifestAndCapabilitiesAgree) {
  EXPECT_EQ(
      grant_problems(table_commands(), program_capabilities(), manifest::build_manifest_table()),
      Strings{});
}

TEST(CommandGrants, TheCheckCatchesAnUngrantedCommandAndAGrantOfNothing) {
  struct Row {
    const char* name;
    Strings extra_commands;
    std::string extra_grant;
    Strings problems;
  };
  const std::vector<Row> rows = {
      {"a command in the table without a grant",
       {"brand_new_command"},
       "",
       {"brand_new_command is granted nowhere"}},
      {"a grant that names no command",
       {},
       "allow-no-such-command",
       {"local-windows grants allow-no-such-command, which names no command"}},
      {"a shell grant that no manifest declares",
       {},
       "core:window:allow-fly",
       {"local-windows grants core:window:allow-fly, which no manifest declares"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Strings commands = table_commands();
    commands.insert(commands.end(), row.extra_commands.begin(), row.extra_commands.end());
    auto caps = program_capabilities();
    // An empty string means that the row adds no grant.
    if (!row.extra_grant.empty()) caps.front().permissions.push_back(row.extra_grant);
    // Compares the whole list, so each row must cause exactly its one problem.
    EXPECT_EQ(grant_problems(commands, caps, manifest::build_manifest_table()), row.problems);
  }
}

TEST(CommandGrants, TheWebAppGrantIsForItsOriginInTheWebAppViewOnly) {
  const auto cap = manifest::web_app_capability("https://app.example.org:8443");
  EXPECT_EQ(cap.identifier, "quillor-web-https---app-example-org-8443");
  EXPECT_EQ(cap.remote_urls, Strings{"https://app.example.org:8443/*"});
  EXPECT_EQ(cap.webviews, Strings{"quillor"});
  EXPECT_TRUE(cap.windows.empty());
  EXPECT_FALSE(cap.local);
}

}  // namespace
}  // namespace quillor::testing
