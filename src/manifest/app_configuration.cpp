/*
 * Turns the configuration JSON built into the program into an AppConfiguration, and picks single
 * plug-in values out of it afterwards. Each reader takes a JSON value, a target and a path for
 * messages, and returns a Problem that is empty on success, so small readers can be handed to
 * ObjectReader::field and nested to the depth of the JSON. Readers of objects register their
 * fields first and then learn of trouble from finish(), whose message they pass up. Plug-in
 * settings stay raw JSON, so their shape is checked when they are looked up.
 */
#include "manifest/app_configuration.hpp"

#include <array>

#include "manifest/embedded_config.hpp"
#include "manifest/json_reader.hpp"

namespace quillor::manifest {
namespace {

using detail::nullable;
using detail::ObjectReader;
using detail::Problem;
using detail::to_bool;
using detail::to_number;
using detail::to_string;
using detail::to_strings;

// The target is written after the range check has passed, so a value such as 256 leaves it as it
// was. The path in front of the message is the one place that tells which element was wrong.
Problem to_u8(const Json& v, std::uint8_t& out, const std::string& path) {
  const auto n = json_integer<std::uint8_t>(v);
  if (!n) return path + ": expected an integer from 0 to 255";
  out = *n;
  return std::nullopt;
}

Problem to_u32(const Json& v, std::uint32_t& out, const std::string& path) {
  const auto n = json_integer<std::uint32_t>(v);
  if (!n) return path + ": expected an unsigned 32-bit integer";
  out = *n;
  return std::nullopt;
}

// The results of the field calls are not looked at; finish() is where a failure shows, so leaving
// it out would let a bad position pass as read. Its message is returned as it is, without adding
// the path again. The other object readers follow the same pattern.
Problem to_position(const Json& v, LogicalPosition& out, const std::string& path) {
  ObjectReader r(v, path);
  r.field("x", out.x, to_number);
  r.field("y", out.y, to_number);
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

Problem to_size(const Json& v, WindowSize& out, const std::string& path) {
  ObjectReader r(v, path);
  r.field("width", out.width, to_number);
  r.field("height", out.height, to_number);
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

// Takes exactly four channels in the order red, green, blue, alpha; a colour without alpha is
// refused.
Problem to_rgba(const Json& v, Rgba& out, const std::string& path) {
  if (!v.is_array() || v.size() != 4) return path + ": expected [red, green, blue, alpha]";
  // Pointers in JSON order let one loop fill four separate members. With [10, 20, 300, 255] the
  // loop stops at index 2 and the message names path[2]; red and green are already written by
  // then, so the target must not be used after a Problem.
  std::array<std::uint8_t*, 4> parts = {&out.red, &out.green, &out.blue, &out.alpha};
  for (std::size_t i = 0; i < 4; ++i)
    if (auto p = to_u8(v[i], *parts[i], path + "[" + std::to_string(i) + "]")) return p;
  return std::nullopt;
}

// Builds a reader from a table of names. The match is exact, including case, and a value that is
// not a string gets the same "unknown value" as a name missing from the table.
template <class E, std::size_t N>
auto to_enum(const std::array<std::pair<std::string_view, E>, N>& names) {
  // The table is captured by value because the reader outlives the temporary array passed to
  // to_enum. The string_views inside stay valid since they point at string literals.
  return [names](const Json& v, E& out, const std::string& path) -> Problem {
    if (v.is_string()) {
      for (const auto& [name, value] : names) {
        if (v.get<std::string>() == name) {
          out = value;
          return std::nullopt;
        }
      }
    }
    return path + ": unknown value";
  };
}

const auto to_theme = to_enum(std::array{std::pair{std::string_view("light"), Theme::light},
                                         std::pair{std::string_view("dark"), Theme::dark}});
const auto to_title_bar_style =
    to_enum(std::array{std::pair{std::string_view("visible"), TitleBarStyle::visible},
                       std::pair{std::string_view("transparent"), TitleBarStyle::transparent},
                       std::pair{std::string_view("overlay"), TitleBarStyle::overlay}});
// The JSON name "default" maps to the enumerator standard, as default is a reserved word in C++.
const auto to_scroll_bar_style = to_enum(
    std::array{std::pair{std::string_view("default"), ScrollBarStyle::standard},
               std::pair{std::string_view("fluentOverlay"), ScrollBarStyle::fluent_overlay}});
const auto to_throttling =
    to_enum(std::array{std::pair{std::string_view("disabled"), BackgroundThrottling::disabled},
                       std::pair{std::string_view("suspend"), BackgroundThrottling::suspend},
                       std::pair{std::string_view("throttle"), BackgroundThrottling::throttle}});

Problem to_window_url(const Json& v, WindowUrl& out, const std::string& path) {
  std::string text;
  if (auto p = to_string(v, text, path)) return p;
  if (auto parsed = parse_url(text)) {
    const bool web = parsed->scheme == "http" || parsed->scheme == "https";
    out.kind = web ? WindowUrl::Kind::external : WindowUrl::Kind::custom_scheme;
  } else {
    out.kind = WindowUrl::Kind::local_page;
  }
  // The text is kept as written, not rebuilt from its parsed parts, and is moved last, after
  // parsing and the scheme test are done with it.
  out.value = std::move(text);
  return std::nullopt;
}

// Accepts two shapes: a plain boolean, or an object with a width and a height margin. Anything
// that is not a boolean goes to ObjectReader, which judges it as an object.
Problem to_overflow(const Json& v, std::variant<bool, OverflowMargin>& out,
                    const std::string& path) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return std::nullopt;
  }
  // The margin is read into a local first, so the variant changes its alternative after the whole
  // object has been accepted.
  OverflowMargin margin;
  ObjectReader r(v, path);
  r.field("width", margin.width, to_u32);
  r.field("height", margin.height, to_u32);
  if (auto ok = r.finish(); !ok) return ok.error().message();
  out = margin;
  return std::nullopt;
}

Problem to_effects(const Json& v, WindowEffects& out, const std::string& path) {
  ObjectReader r(v, path);
  // The effect names are kept as free strings; unlike the theme or the title bar style, they are
  // not compared with a table here.
  r.field("effects", out.effects, to_strings);
  r.field("state", out.state, nullable<std::string>(to_string));
  r.field("radius", out.radius, nullable<double>(to_number));
  r.field("color", out.color, nullable<Rgba>(to_rgba));
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

// The length must be exactly 16, matching the fixed array, which keeps the loop within both. As
// with colours, a bad element leaves the earlier bytes written.
Problem to_store_id(const Json& v, std::array<std::uint8_t, 16>& out, const std::string& path) {
  if (!v.is_array() || v.size() != 16) return path + ": expected 16 bytes";
  for (std::size_t i = 0; i < 16; ++i)
    if (auto p = to_u8(v[i], out[i], path + "[" + std::to_string(i) + "]")) return p;
  return std::nullopt;
}

// Maps the camelCase keys of one window to its declaration. A new member needs a line here as well
// as in WindowDeclaration, with a reader that fits its type: nullable around the reader for an
// optional member, the bare reader for others.
Problem to_window(const Json& v, WindowDeclaration& d, const std::string& path) {
  const auto opt_text = nullable<std::string>(to_string);
  const auto opt_number = nullable<double>(to_number);
  ObjectReader r(v, path);
  r.field("label", d.label, to_string);
  r.field("create", d.create, to_bool);
  r.field("url", d.url, to_window_url);
  r.field("userAgent", d.user_agent, opt_text);
  r.field("dragDropEnabled", d.drag_drop_enabled, to_bool);
  r.field("center", d.center, to_bool);
  r.field("x", d.x, opt_number);
  r.field("y", d.y, opt_number);
  r.field("width", d.width, to_number);
  r.field("height", d.height, to_number);
  r.field("minWidth", d.min_width, opt_number);
  r.field("minHeight", d.min_height, opt_number);
  r.field("maxWidth", d.max_width, opt_number);
  r.field("maxHeight", d.max_height, opt_number);
  // The type inside the optional is spelled out for nullable, here a variant, so null, a boolean
  // and a margin object remain three distinct settings.
  r.field("preventOverflow", d.prevent_overflow,
          nullable<std::variant<bool, OverflowMargin>>(to_overflow));
  r.field("resizable", d.resizable, to_bool);
  r.field("maximizable", d.maximizable, to_bool);
  r.field("minimizable", d.minimizable, to_bool);
  r.field("closable", d.closable, to_bool);
  r.field("title", d.title, to_string);
  r.field("fullscreen", d.fullscreen, to_bool);
  r.field("focus", d.focus, to_bool);
  r.field("focusable", d.focusable, to_bool);
  r.field("transparent", d.transparent, to_bool);
  r.field("maximized", d.maximized, to_bool);
  r.field("visible", d.visible, to_bool);
  r.field("decorations", d.decorations, to_bool);
  r.field("alwaysOnBottom", d.always_on_bottom, to_bool);
  r.field("alwaysOnTop", d.always_on_top, to_bool);
  r.field("visibleOnAllWorkspaces", d.visible_on_all_workspaces, to_bool);
  r.field("contentProtected", d.content_protected, to_bool);
  r.field("skipTaskbar", d.skip_taskbar, to_bool);
  r.field("windowClassname", d.window_classname, opt_text);
  r.field("theme", d.theme, nullable<Theme>(to_theme));
  // Used without nullable, unlike the theme above: to_enum matches strings alone, so the reader
  // itself refuses null. The scroll bar style below works the same way.
  r.field("titleBarStyle", d.title_bar_style, to_title_bar_style);
  r.field("trafficLightPosition", d.traffic_light_position, nullable<LogicalPosition>(to_position));
  r.field("hiddenTitle", d.hidden_title, to_bool);
  r.field("acceptFirstMouse", d.accept_first_mouse, to_bool);
  r.field("tabbingIdentifier", d.tabbing_identifier, opt_text);
  r.field("additionalBrowserArgs", d.additional_browser_args, opt_text);
  r.field("shadow", d.shadow, to_bool);
  r.field("windowEffects", d.window_effects, nullable<WindowEffects>(to_effects));
  r.field("incognito", d.incognito, to_bool);
  r.field("parent", d.parent, opt_text);
  r.field("proxyUrl", d.proxy_url, opt_text);
  r.field("zoomHotkeysEnabled", d.zoom_hotkeys_enabled, to_bool);
  r.field("browserExtensionsEnabled", d.browser_extensions_enabled, to_bool);
  r.field("useHttpsScheme", d.use_https_scheme, to_bool);
  r.field("devtools", d.devtools, nullable<bool>(to_bool));
  r.field("backgroundColor", d.background_color, nullable<Rgba>(to_rgba));
  r.field("backgroundThrottling", d.background_throttling,
          nullable<BackgroundThrottling>(to_throttling));
  r.field("javascriptDisabled", d.javascript_disabled, to_bool);
  r.field("allowLinkPreview", d.allow_link_preview, to_bool);
  r.field("disableInputAccessoryView", d.disable_input_accessory_view, to_bool);
  r.field("dataDirectory", d.data_directory, opt_text);
  r.field("dataStoreIdentifier", d.data_store_identifier,
          nullable<std::array<std::uint8_t, 16>>(to_store_id));
  r.field("scrollBarStyle", d.scroll_bar_style, to_scroll_bar_style);
  r.field("activityName", d.activity_name, opt_text);
  r.field("createdByActivityName", d.created_by_activity_name, opt_text);
  r.field("requestedBySceneIdentifier", d.requested_by_scene_identifier, opt_text);
  r.field("generalAutofillEnabled", d.general_autofill_enabled, to_bool);
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

// Headers become name and value pairs in the order the JSON object yields them. The first value
// that is not a string ends the reading, with the header's name in the path.
Problem to_headers(const Json& v, std::vector<HttpHeader>& out, const std::string& path) {
  if (!v.is_object()) return path + ": expected an object of header names to values";
  out.clear();
  for (const auto& [name, value] : v.items()) {
    if (!value.is_string()) return path + "." + name + ": expected a string";
    out.emplace_back(name, value.get<std::string>());
  }
  return std::nullopt;
}

// An entry is refused rather than ignored, so a capability written into the configuration cannot
// go unnoticed. Null fails too, since it is not an array.
Problem to_capabilities(const Json& v, std::vector<Capability>& out, const std::string& path) {
  // The local windows' capability goes straight to the authority; nothing is declared inline.
  if (!v.is_array() || !v.empty()) return path + ": expected an empty array";
  out.clear();
  return std::nullopt;
}

Problem to_security(const Json& v, SecuritySettings& s, const std::string& path) {
  ObjectReader r(v, path);
  r.field("contentPolicy", s.content_policy, nullable<std::string>(to_string));
  r.field("devContentPolicy", s.dev_content_policy, nullable<std::string>(to_string));
  r.field("freezeObjectPrototype", s.freeze_object_prototype, to_bool);
  r.field("disablePolicyRewrite", s.disable_policy_rewrite, to_bool);
  // The nested object gets its own reader, built on the path the outer one passes in, so that a
  // message can point inside fileAccess. Its finish() must be checked separately from the outer
  // one.
  r.field("fileAccess", s.file_access,
          [](const Json& fv, FileAccessSettings& f, const std::string& p) -> Problem {
            ObjectReader fr(fv, p);
            fr.field("enabled", f.enabled, to_bool);
            fr.field("allowedPaths", f.allowed_paths, to_strings);
            if (auto ok = fr.finish(); !ok) return ok.error().message();
            return std::nullopt;
          });
  r.field("isolation", s.isolation, nullable<std::string>(to_string));
  r.field("inlineCapabilities", s.inline_capabilities, to_capabilities);
  r.field("responseHeaders", s.response_headers, nullable<std::vector<HttpHeader>>(to_headers));
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

Problem to_menu_bar_icon(const Json& v, MenuBarIconDeclaration& m, const std::string& path) {
  ObjectReader r(v, path);
  r.field("id", m.id, to_string);
  r.field("iconPath", m.icon_path, to_string);
  r.field("tooltip", m.tooltip, nullable<std::string>(to_string));
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

Problem to_app_settings(const Json& v, ApplicationSettings& a, const std::string& path) {
  ObjectReader r(v, path);
  r.field("windows", a.windows,
          [](const Json& wv, std::vector<WindowDeclaration>& out, const std::string& p) -> Problem {
            if (!wv.is_array()) return p + ": expected an array";
            out.clear();
            for (std::size_t i = 0; i < wv.size(); ++i) {
              // Each window starts from a fresh declaration, so nothing carries over from the one
              // before, and joins the list after it has been read in full. The index goes into the
              // path, as in "[1]" for the second window.
              WindowDeclaration d;
              if (auto problem = to_window(wv[i], d, p + "[" + std::to_string(i) + "]"))
                return problem;
              out.push_back(std::move(d));
            }
            return std::nullopt;
          });
  r.field("security", a.security, to_security);
  r.field("menuBarIcon", a.menu_bar_icon, nullable<MenuBarIconDeclaration>(to_menu_bar_icon));
  r.field("privatePlatformApi", a.private_platform_api, to_bool);
  r.field("globalScriptObject", a.global_script_object, to_bool);
  r.field("toolkitAppId", a.toolkit_app_id, to_bool);
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

Problem to_build_settings(const Json& v, BuildSettings& b, const std::string& path) {
  ObjectReader r(v, path);
  r.field("devServerUrl", b.dev_server_text, to_string);
  r.field("pagesDir", b.pages_dir, to_string);
  if (auto ok = r.finish(); !ok) return ok.error().message();
  // Parsing waits until finish() has succeeded, because before that dev_server_text might not hold
  // a value from the JSON. Both forms are kept, the text and its parts, and a URL that does not
  // parse fails the whole configuration.
  auto url = parse_url(b.dev_server_text);
  if (!url) return path + ".devServerUrl: " + url.error().message();
  b.dev_server_url = std::move(url).value();
  return std::nullopt;
}

Problem to_packaging(const Json& v, PackagingSettings& p, const std::string& path) {
  ObjectReader r(v, path);
  r.field("icons", p.icons, to_strings);
  // "macos" and "ios" are objects in the JSON but have no struct of their own, so the whole
  // PackagingSettings is handed on as the target and the inner readers fill its prefixed members.
  r.field("macos", p, [](const Json& mv, PackagingSettings& out, const std::string& mp) -> Problem {
    ObjectReader mr(mv, mp);
    mr.field("minimumSystemVersion", out.macos_minimum_system_version, to_string);
    mr.field("hardenedRuntime", out.macos_hardened_runtime, to_bool);
    mr.field("diskImage", out.macos_disk_image,
             [](const Json& dv, DiskImageSettings& d, const std::string& dp) -> Problem {
               ObjectReader dr(dv, dp);
               dr.field("windowSize", d.window_size, to_size);
               dr.field("appPosition", d.app_position, to_position);
               dr.field("applicationsFolderPosition", d.applications_folder_position, to_position);
               dr.field("windowPosition", d.window_position,
                        nullable<LogicalPosition>(to_position));
               dr.field("background", d.background, nullable<std::string>(to_string));
               if (auto ok = dr.finish(); !ok) return ok.error().message();
               return std::nullopt;
             });
    if (auto ok = mr.finish(); !ok) return ok.error().message();
    return std::nullopt;
  });
  r.field("ios", p, [](const Json& iv, PackagingSettings& out, const std::string& ip) -> Problem {
    ObjectReader ir(iv, ip);
    ir.field("minimumSystemVersion", out.ios_minimum_system_version, to_string);
    if (auto ok = ir.finish(); !ok) return ok.error().message();
    return std::nullopt;
  });
  if (auto ok = r.finish(); !ok) return ok.error().message();
  return std::nullopt;
}

// Checks no more than that the settings form an object and copies each plug-in's value unread. A
// plug-in with an unexpected shape therefore does not fail loading; the lookups below have to cope
// with it.
Problem to_plugins(const Json& v, PluginSettings& out, const std::string& path) {
  if (!v.is_object()) return path + ": expected an object";
  out.clear();
  for (const auto& [name, value] : v.items()) out.emplace(name, value);
  return std::nullopt;
}

// Follows the keys down from a plug-in's settings and gives null as soon as a name is missing or a
// value on the way is not an object. For "deep-link" with "desktop" and "schemes" it steps through
// two objects and returns the inner value, whatever its type. The pointer refers into config, so
// it is valid while config lives and its plug-in settings stay unchanged.
const Json* plugin_member(const AppConfiguration& config, const std::string& plugin,
                          std::initializer_list<std::string_view> keys) {
  const auto it = config.plugin_settings.find(plugin);
  if (it == config.plugin_settings.end()) return nullptr;
  const Json* v = &it->second;
  for (const auto key : keys) {
    if (!v->is_object()) return nullptr;
    const auto next = v->find(key);
    if (next == v->end()) return nullptr;
    v = &*next;
  }
  return v;
}

// Takes the null that plugin_member may return and gives an empty list for it, as for a value that
// is not an array. Elements that are not strings are skipped: ["a", 3, "b"] gives "a" and "b".
std::vector<std::string> string_list(const Json* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

Result<AppConfiguration> app_configuration_from_json(std::string_view text) {
  const auto parsed = parse_json_value(text);
  if (!parsed) return Err("the application configuration is not valid JSON");
  // Refers into parsed, which must therefore stay alive until finish() has run.
  const Json& value = *parsed;
  AppConfiguration config;
  ObjectReader r(value, "configuration");
  r.field("productName", config.product_name, nullable<std::string>(to_string));
  r.field("version", config.version, nullable<std::string>(to_string));
  r.field("identifier", config.identifier, to_string);
  r.field("appSettings", config.app_settings, to_app_settings);
  r.field("buildSettings", config.build_settings, to_build_settings);
  r.field("packaging", config.packaging, to_packaging);
  r.field("pluginSettings", config.plugin_settings, to_plugins);
  // A failure anywhere below ends here and config is dropped, so targets left half filled by the
  // readers do not reach the caller.
  if (auto ok = r.finish(); !ok) return Err(std::move(ok).error());
  return config;
}

Result<AppConfiguration> build_app_configuration() {
  return app_configuration_from_json(embedded::app_configuration_json());
}

// A missing or misshapen setting gives an empty list, not an error; update_endpoints does the
// same.
std::vector<std::string> deep_link_schemes(const AppConfiguration& config) {
  return string_list(plugin_member(config, "deep-link", {"desktop", "schemes"}));
}

std::vector<std::string> update_endpoints(const AppConfiguration& config) {
  return string_list(plugin_member(config, "updater", {"endpoints"}));
}

std::string update_pubkey(const AppConfiguration& config) {
  const Json* v = plugin_member(config, "updater", {"pubkey"});
  // The null test has to come before the type test. A missing key and one that is not a string
  // both give an empty string, so a caller cannot tell the two apart.
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace quillor::manifest
