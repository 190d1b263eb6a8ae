/*
 * Checks what the application is built with: the configuration read from embedded JSON, the
 * version type, and the context that joins configuration, package data, icon, pages and authority.
 * The configuration tests compare a freshly built value with literals, so a change to the embedded
 * text needs a matching change here. The strictness test edits that text in one place at a time
 * and expects each edit to be refused. The last tests build whole contexts and check that two of
 * them are equal without sharing an authority.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "manifest/app_context.hpp"
#include "manifest/embedded_config.hpp"
#include "manifest/local_origin.hpp"
#include "runtime/unicode.hpp"

namespace quillor::manifest {
namespace {

// The error is read only when there is one, and the value is moved out of the result because the
// result ends with this function.
AppConfiguration configuration() {
  auto config = build_app_configuration();
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().chain());
  return std::move(config).value();
}

TEST(AppConfiguration, IdentityAndTheOneDeclaredWindow) {
  const AppConfiguration config = configuration();
  EXPECT_EQ(config.product_name, "Quillor");
  EXPECT_EQ(config.version, "0.3.4");
  // The configuration directory's name, shared with the application frame through the build.
  EXPECT_EQ(config.identifier, QUILLOR_APP_ID);

  ASSERT_EQ(config.app_settings.windows.size(), 1u);
  // Everything the shell would take by default, except what the overlay sets.
  WindowDeclaration expected;
  // Only what the overlay sets is assigned here. The whole declaration is compared below, so a
  // field not named must still have its default in the embedded text.
  expected.label = "overlay";
  expected.url = WindowUrl{WindowUrl::Kind::local_page, "index.html"};
  expected.width = 360;
  expected.height = 64;
  expected.resizable = false;
  expected.maximizable = false;
  expected.minimizable = false;
  expected.closable = false;
  expected.title = "Quillor Overlay";
  expected.focus = false;
  expected.focusable = false;
  expected.transparent = true;
  expected.visible = false;
  expected.decorations = false;
  expected.always_on_top = true;
  expected.skip_taskbar = true;
  expected.shadow = false;
  EXPECT_EQ(config.app_settings.windows[0], expected);
  // These four are defaults that the comparison above takes for granted. Should a default change
  // in the type, this check shows it even if the embedded text changed along with it.
  EXPECT_TRUE(expected.create && expected.drag_drop_enabled && expected.allow_link_preview &&
              expected.general_autofill_enabled);
}

TEST(AppConfiguration, SecurityBuildAndPackaging) {
  const AppConfiguration config = configuration();
  const ApplicationSettings& app = config.app_settings;
  EXPECT_FALSE(app.menu_bar_icon.has_value());
  EXPECT_TRUE(app.private_platform_api);
  EXPECT_FALSE(app.global_script_object);
  EXPECT_FALSE(app.toolkit_app_id);
  EXPECT_EQ(app.security, SecuritySettings{});  // nothing declared, nothing loosened

  const BuildSettings& build = config.build_settings;
  EXPECT_EQ(build.dev_server_url.scheme, "http");
  EXPECT_EQ(build.dev_server_url.host, "localhost");
  EXPECT_EQ(build.dev_server_url.port, 1420);
  EXPECT_EQ(build.dev_server_url.path, "/");
  // Our page build output sits in pages/dist beside config/.
  EXPECT_EQ(build.pages_dir, "../pages/dist");

  const PackagingSettings& p = config.packaging;
  EXPECT_EQ(p.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.ico", "icons/icon.png"}));
  EXPECT_EQ(p.macos_minimum_system_version, "10.13");
  EXPECT_TRUE(p.macos_hardened_runtime);
  EXPECT_EQ(p.macos_disk_image.window_size, (WindowSize{660, 400}));
  EXPECT_EQ(p.macos_disk_image.app_position, (LogicalPosition{180, 170}));
  EXPECT_EQ(p.macos_disk_image.applications_folder_position, (LogicalPosition{480, 170}));
  // Both are optional and must be unset, which is not the same as a position of zero.
  EXPECT_FALSE(p.macos_disk_image.window_position || p.macos_disk_image.background);
  EXPECT_EQ(p.ios_minimum_system_version, "14.0");
}

TEST(AppConfiguration, PluginSettings) {
  const AppConfiguration config = configuration();
  ASSERT_EQ(config.plugin_settings.size(), 2u);
  // A plug-in without settings has no entry at all, rather than an empty one.
  EXPECT_FALSE(config.plugin_settings.contains("single-instance"));
  EXPECT_FALSE(config.plugin_settings.contains("global-shortcut"));
  // Comparing the whole dumped text also rules out further keys.
  EXPECT_EQ(config.plugin_settings.at("deep-link").dump(),
            R"({"desktop":{"schemes":["quillor-dictate"]}})");
  EXPECT_EQ(deep_link_schemes(config), std::vector<std::string>{"quillor-dictate"});

  const Json& updater = config.plugin_settings.at("updater");
  EXPECT_EQ(updater.size(), 2u);
  const auto endpoints = update_endpoints(config);
  ASSERT_EQ(endpoints.size(), 1u);
  const std::string_view path = "/v1/update/stable/{{target}}/{{arch}}/{{current_version}}";
  EXPECT_TRUE(endpoints[0].starts_with("https://")) << endpoints[0];
  EXPECT_TRUE(endpoints[0].ends_with(path)) << endpoints[0];
  const std::string host = endpoints[0].substr(8, endpoints[0].size() - 8 - path.size());
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of("/@{}"), std::string::npos) << host;

  // The key is a minisign public-key file in Base64.
  const std::string key = update_pubkey(config);
  // Base64 decodes in groups of four characters, and 152 is a multiple of four. The result has 114
  // bytes, so a buffer as long as the key is ample.
  ASSERT_EQ(key.size(), 152u);
  std::vector<unsigned char> decoded(key.size());
  const int n = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(key.data()),
                                static_cast<int>(key.size()));
  // EVP_DecodeBlock returns -1 on bad input. Its count includes the zero bytes that stand for
  // padding, so the text may end in zeros; only its beginning is looked at.
  ASSERT_GT(n, 0);
  const std::string text(decoded.begin(), decoded.begin() + n);
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
}

TEST(AppConfiguration, ReadingIsStrict) {
  const std::string original(embedded::app_configuration_json());
  struct Row {
    std::string name, from, to, error_part;
  };
  // Renaming the window field leaves a missing key and an unknown one at once, and the message
  // must name the missing one.
  const std::vector<Row> rows = {
      {"missing window field", "\"generalAutofillEnabled\": true", "\"x-removed\": true",
       "generalAutofillEnabled: missing"},
      {"unknown key", "\"identifier\":", "\"colour\": 1, \"identifier\":", "colour: unknown key"},
      {"wrong type", "\"width\": 360", "\"width\": \"360\"", "width: expected a number"},
      {"unknown enum value", "\"titleBarStyle\": \"visible\"", "\"titleBarStyle\": \"bold\"",
       "titleBarStyle: unknown value"},
      {"bad development URL", "\"http://localhost:1420/\"", "\"not a url\"", "devServerUrl"},
      {"inline capability", "\"inlineCapabilities\": []", "\"inlineCapabilities\": [{}]",
       "inlineCapabilities"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string text = original;
    const auto at = text.find(row.from);
    // The search text must occur in the embedded JSON exactly, spaces included. Reformatting that
    // JSON stops the test here instead of letting an unedited text through.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, row.from.size(), row.to);
    const auto parsed = app_configuration_from_json(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().message().find(row.error_part), std::string::npos)
        << parsed.error().message();
  }
  // The unedited text is accepted, so the refusals above come from the edits.
  EXPECT_TRUE(app_configuration_from_json(original).ok());
  EXPECT_FALSE(app_configuration_from_json("{").ok());
  // The text is its whole length: a NUL byte and more text after a valid configuration.
  const auto with_nul = original + std::string(1, '\0') + "{}";
  const auto refused = app_configuration_from_json(with_nul);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "the application configuration is not valid JSON");
}

TEST(SemanticVersion, ParsesStrictly) {
  struct Row {
    std::string text;
    bool ok;
    std::string rendered;
  };
  // A numeric part must not begin with a zero, in the version or in the pre-release, so "01.2.3"
  // and "1.2.3-01" are refused. "0a" contains a letter and is therefore not numeric, and build
  // metadata such as "001" is free of the rule. Empty parts, as in "a..b" or after a lone hyphen,
  // are refused too.
  const std::vector<Row> rows = {
      {"0.3.4", true, "0.3.4"},
      {"1.20.300-alpha.1+build.5", true, "1.20.300-alpha.1+build.5"},
      {"1.0.0-0a.x-y", true, "1.0.0-0a.x-y"},
      {"1.0.0+001", true, "1.0.0+001"},
      {"01.2.3", false, ""},
      {"1.2", false, ""},
      {"1.2.3.4", false, ""},
      {"1.2.3-", false, ""},
      {"1.2.3-01", false, ""},
      {"1.2.3-a..b", false, ""},
      {"v1.2.3", false, ""},
      {"", false, ""},
      {"1.2.x", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto v = SemanticVersion::parse(row.text);
    ASSERT_EQ(v.ok(), row.ok);
    if (v.ok()) {
      EXPECT_EQ(v->to_string(), row.rendered);
    }
  }
}

TEST(SemanticVersion, PrecedenceOrdersEachNeighbour) {
  // Each text comes before the next one.
  const std::vector<std::string> ascending = {
      "0.9.99",        "0.10.0",       "1.0.0-0",      "1.0.0-9",        "1.0.0-10",
      "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",        "1.0.1",          "18446744073709551615.0.0"};
  // The list covers the rules of precedence: numbers compare as numbers (9 before 10, beta.2
  // before beta.11), numeric parts come before those with letters, a shorter pre-release comes
  // before its extension, and any pre-release comes before the release. The last major number is
  // 2^64 - 1, the largest that fits in 64 bits.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i] + " < " + ascending[i + 1]);
    const auto a = SemanticVersion::parse(ascending[i]);
    const auto b = SemanticVersion::parse(ascending[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_LT(a->compare(*b), 0);
    // The comparison is run both ways, since one that always answered "less" would pass the line
    // above.
    EXPECT_GT(b->compare(*a), 0);
    EXPECT_EQ(a->compare(*a), 0);
  }
  EXPECT_EQ(SemanticVersion::parse("1.2.3+a")->compare(*SemanticVersion::parse("1.2.3+b")), 0)
      << "build metadata has no precedence";
}

TEST(AppContext, PackageIconAndAbsentMembers) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.configuration.app_settings.windows.size(), 1u);
  EXPECT_EQ(context.configuration.app_settings.windows[0].label, "overlay");

  const PackageIdentity& package = context.package;
  EXPECT_EQ(package.name, "Quillor");
  EXPECT_EQ(package.version, (SemanticVersion{0, 3, 4, "", ""}));
  EXPECT_EQ(package.version.to_string(), "0.3.4");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description,
            "Quillor \u2014 the Quillor web app with system-wide medical dictation and journal "
            "transfer");
  // Counts bytes, and the next line counts characters. The dash takes three bytes in UTF-8, which
  // accounts for the difference of two.
  EXPECT_EQ(package.description.size(), 87u);
  EXPECT_EQ(scalar_count(package.description), 85u);
  EXPECT_EQ(package.package_name, "quillor-dictate-desktop");

  EXPECT_FALSE(context.application_icon || context.menu_bar_icon || context.plugin_page_scripts);
  ASSERT_TRUE(context.authority && context.pages);
  // The same count as for the local windows alone: a new context holds no grant for the web
  // application yet.
  EXPECT_EQ(context.authority->allowed_key_count(), 131u);
  EXPECT_TRUE(context.pages->get("/index.html").has_value());

  ASSERT_TRUE(context.window_icon.has_value());
  const IconImage& icon = *context.window_icon;
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 x 32 pixels of four bytes each.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const auto pixel = [&](int x, int y) {
    // Pixels are stored row by row, so (16, 1) is pixel 48 and starts at byte 192.
    const auto at = static_cast<std::size_t>((y * 32 + x) * 4);
    return std::vector<int>{icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
  };
  for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}})
    EXPECT_EQ(pixel(x, y)[3], 0) << x << "," << y;                   // transparent corners
  EXPECT_EQ(pixel(16, 1), (std::vector<int>{66, 80, 61, 255}));      // the square
  EXPECT_EQ(pixel(16, 17), (std::vector<int>{66, 80, 61, 255}));     // inside the arch
  EXPECT_EQ(pixel(16, 8), (std::vector<int>{255, 255, 255, 255}));   // crown
  EXPECT_EQ(pixel(9, 20), (std::vector<int>{255, 255, 255, 255}));   // left leg
  EXPECT_EQ(pixel(22, 20), (std::vector<int>{255, 255, 255, 255}));  // right leg
}

TEST(AppContext, TwoContextsAreEqual) {
  const AppContext a = build_app_context();
  const AppContext b = build_app_context();
  EXPECT_EQ(a.configuration, b.configuration);
  EXPECT_EQ(a.package, b.package);
  EXPECT_EQ(a.window_icon, b.window_icon);
  // Compares the grants by content, and the next line compares the pointers. A capability added to
  // one context must not reach the other.
  EXPECT_TRUE(a.authority->same_grants_as(*b.authority));
  EXPECT_NE(a.authority, b.authority);  // each context has its own authority
}

}  // namespace
}  // namespace quillor::manifest
