/*
 * Converts between shortcut text such as "Ctrl+Shift+A" and a Shortcut, which holds a modifier
 * mask and one X11 keysym. Parsing splits the text at each plus sign, lowers each part, and looks
 * it up first as a modifier and then as a key. Formatting goes the other way and writes one fixed
 * spelling and order, so different spellings of a shortcut come out as the same text. Both
 * directions share the key table, while letters, digits and function keys are computed from their
 * contiguous keysym ranges.
 */
#include "platform/grabs/accelerator.hpp"
#include "runtime/ascii.hpp"

#include <X11/keysym.h>
#include <fmt/format.h>

#include <optional>
#include <vector>

namespace quillor::platform {

namespace {

struct NamedKey {
  std::string_view name;
  std::uint32_t keysym;
};

// The first name of a keysym is its canonical one.
constexpr NamedKey kKeyNames[] = {
    {"space", XK_space},
    {"tab", XK_Tab},
    {"enter", XK_Return},
    {"return", XK_Return},
    {"escape", XK_Escape},
    {"esc", XK_Escape},
    {"backspace", XK_BackSpace},
    {"delete", XK_Delete},
    {"del", XK_Delete},
    {"insert", XK_Insert},
    {"home", XK_Home},
    {"end", XK_End},
    {"pageup", XK_Prior},
    {"pagedown", XK_Next},
    {"up", XK_Up},
    {"arrowup", XK_Up},
    {"down", XK_Down},
    {"arrowdown", XK_Down},
    {"left", XK_Left},
    {"arrowleft", XK_Left},
    {"right", XK_Right},
    {"arrowright", XK_Right},
    {"printscreen", XK_Print},
    {"scrolllock", XK_Scroll_Lock},
    {"pause", XK_Pause},
    {"numlock", XK_Num_Lock},
    {"capslock", XK_Caps_Lock},
    {"minus", XK_minus},
    {"-", XK_minus},
    {"equal", XK_equal},
    {"=", XK_equal},
    {"plus", XK_plus},
    {"comma", XK_comma},
    {",", XK_comma},
    {"period", XK_period},
    {".", XK_period},
    {"slash", XK_slash},
    {"/", XK_slash},
    {"backslash", XK_backslash},
    {"\\", XK_backslash},
    {"semicolon", XK_semicolon},
    {";", XK_semicolon},
    {"quote", XK_apostrophe},
    {"'", XK_apostrophe},
    {"backquote", XK_grave},
    {"`", XK_grave},
    {"bracketleft", XK_bracketleft},
    {"[", XK_bracketleft},
    {"bracketright", XK_bracketright},
    {"]", XK_bracketright},
    {"num0", XK_KP_0},
    {"num1", XK_KP_1},
    {"num2", XK_KP_2},
    {"num3", XK_KP_3},
    {"num4", XK_KP_4},
    {"num5", XK_KP_5},
    {"num6", XK_KP_6},
    {"num7", XK_KP_7},
    {"num8", XK_KP_8},
    {"num9", XK_KP_9},
    {"numadd", XK_KP_Add},
    {"numsubtract", XK_KP_Subtract},
    {"nummultiply", XK_KP_Multiply},
    {"numdivide", XK_KP_Divide},
    {"numdecimal", XK_KP_Decimal},
    {"numenter", XK_KP_Enter},
};

struct NamedModifier {
  std::string_view name;
  std::uint8_t modifier;
};

// Names must be lower case here, since parts are lowered before the lookup. The "cmdorctrl" family
// maps to Ctrl, while plain "cmd" and "command" map to Super.
constexpr NamedModifier kModifierNames[] = {
    {"ctrl", kModCtrl},      {"control", kModCtrl},      {"commandorcontrol", kModCtrl},
    {"cmdorctrl", kModCtrl}, {"cmdorcontrol", kModCtrl}, {"commandorctrl", kModCtrl},
    {"shift", kModShift},    {"alt", kModAlt},           {"option", kModAlt},
    {"super", kModSuper},    {"meta", kModSuper},        {"win", kModSuper},
    {"cmd", kModSuper},      {"command", kModSuper},
};

// The result is a view into the same characters, so it lives only as long as they do.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Expects a lowered name. Letters give the lower-case keysym, so "A" and "a" are the same key and
// Shift counts only when it is written as a modifier.
std::optional<std::uint32_t> key_from_name(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(XK_a + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(XK_0 + (c - '0'));
  }
  // Also takes the longer forms "keya" and "digit5", which give the same keysyms as "a" and "5".
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
    return static_cast<std::uint32_t>(XK_a + (name[3] - 'a'));
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9')
    return static_cast<std::uint32_t>(XK_0 + (name[5] - '0'));
  // No name in the table has two or three characters and starts with "f", so a failed match here
  // can return at once. A new table name of that shape would never be reached.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // "f12" gives n = 12 and XK_F1 + 11. The check on the first digit rejects "f01", which would
    // otherwise pass as F1.
    if (n >= 1 && n <= 24 && name[1] != '0') return static_cast<std::uint32_t>(XK_F1 + (n - 1));
    return std::nullopt;
  }
  for (const auto& k : kKeyNames) {
    if (k.name == name) return k.keysym;
  }
  return std::nullopt;
}

// Inverse of key_from_name. Where a keysym has several names the first table entry wins, so
// XK_Return becomes "enter" and not "return".
std::string key_name(std::uint32_t keysym) {
  if (keysym >= XK_a && keysym <= XK_z)
    return std::string(1, static_cast<char>('a' + (keysym - XK_a)));
  if (keysym >= XK_0 && keysym <= XK_9)
    return std::string(1, static_cast<char>('0' + (keysym - XK_0)));
  if (keysym >= XK_F1 && keysym <= XK_F24) return fmt::format("f{}", keysym - XK_F1 + 1);
  for (const auto& k : kKeyNames) {
    if (k.keysym == keysym) return std::string(k.name);
  }
  // A keysym without a name still gets readable text, such as "0x41" for XK_A, but the parser does
  // not accept this form.
  return fmt::format("0x{:x}", keysym);
}

}  // namespace

Result<Shortcut> parse_accelerator(std::string_view text) {
  const std::string_view whole = trim_blanks(text);
  if (whole.empty()) return Err(std::string("empty shortcut"));

  // The parts are views into the caller's text, which must stay alive during the call. "ctrl + a"
  // gives "ctrl" and "a".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto plus = whole.find('+', start);
    parts.push_back(trim_blanks(
        whole.substr(start, plus == std::string_view::npos ? whole.npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  Shortcut shortcut;
  std::optional<std::uint32_t> key;
  for (const auto part : parts) {
    // A plus sign is always a separator, so "ctrl++" splits into "ctrl" and two empty parts and
    // fails here; that key has to be written as "plus".
    if (part.empty()) return Err(fmt::format("'{}' has an empty part", whole));
    const std::string name = ascii_lowered(part);
    bool is_modifier = false;
    for (const auto& m : kModifierNames) {
      if (m.name == name) {
        // Modifiers are combined with OR, so a repeat such as "ctrl+control+a" changes nothing,
        // and they may also follow the key.
        shortcut.modifiers = static_cast<std::uint8_t>(shortcut.modifiers | m.modifier);
        is_modifier = true;
        break;
      }
    }
    if (is_modifier) continue;
    const auto keysym = key_from_name(name);
    if (!keysym) return Err(fmt::format("unknown key '{}'", part));
    // Even the same key twice, as in "a+a", is refused.
    if (key) return Err(fmt::format("'{}' has more than one key", whole));
    key = *keysym;
  }
  // Reached by text made of modifiers alone, such as "ctrl+shift".
  if (!key) return Err(fmt::format("'{}' has no key", whole));
  shortcut.keysym = *key;
  return shortcut;
}

// The order is ctrl, alt, shift, super, however the shortcut was typed: "Shift+Ctrl+Del" parses
// and comes back as "ctrl+shift+delete".
std::string accelerator_text(const Shortcut& shortcut) {
  std::string out;
  if (shortcut.modifiers & kModCtrl) out += "ctrl+";
  if (shortcut.modifiers & kModAlt) out += "alt+";
  if (shortcut.modifiers & kModShift) out += "shift+";
  if (shortcut.modifiers & kModSuper) out += "super+";
  out += key_name(shortcut.keysym);
  return out;
}

}  // namespace quillor::platform
