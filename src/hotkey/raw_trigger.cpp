/*
 * Turns hotkey setting text into a RawTrigger value and back, and renders triggers for display and
 * for the log. parse_raw_trigger tries the fixed words first, then the numeric forms, then the
 * named keys, and returns none for text that matches none of them. raw_trigger_spec writes the one
 * canonical text per trigger, so aliases collapse: "Globe" parses to the fn trigger and comes back
 * as "fn". The hotkey capture sends that text together with raw_trigger_label. Both directions and
 * the labels share kNamedKeyNames, where a named key is identified by its position. The functions
 * keep no state, and the tables are constant.
 */
#include "hotkey/raw_trigger.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "runtime/ascii.hpp"
#include "runtime/unicode.hpp"

namespace quillor::hotkey {

// A NamedKey trigger holds only a position in this table, so Alt is 0 and AltGr is 1. The spelling
// is what raw_trigger_spec writes and parse_raw_trigger looks up, so renaming an entry makes specs
// written with the old name unparseable, while moving one changes only the index. Too few entries
// for kNamedKeyCount would still compile and leave empty names at the end.
const std::array<std::string_view, kNamedKeyCount> kNamedKeyNames = {
    "Alt",
    "AltGr",
    "Backspace",
    "CapsLock",
    "ControlLeft",
    "ControlRight",
    "Delete",
    "DownArrow",
    "End",
    "Escape",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "Home",
    "LeftArrow",
    "MetaLeft",
    "MetaRight",
    "PageDown",
    "PageUp",
    "Return",
    "RightArrow",
    "ShiftLeft",
    "ShiftRight",
    "Space",
    "Tab",
    "UpArrow",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "NumLock",
    "BackQuote",
    "Num1",
    "Num2",
    "Num3",
    "Num4",
    "Num5",
    "Num6",
    "Num7",
    "Num8",
    "Num9",
    "Num0",
    "Minus",
    "Equal",
    "KeyQ",
    "KeyW",
    "KeyE",
    "KeyR",
    "KeyT",
    "KeyY",
    "KeyU",
    "KeyI",
    "KeyO",
    "KeyP",
    "LeftBracket",
    "RightBracket",
    "KeyA",
    "KeyS",
    "KeyD",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyJ",
    "KeyK",
    "KeyL",
    "SemiColon",
    "Quote",
    "BackSlash",
    "IntlBackslash",
    "KeyZ",
    "KeyX",
    "KeyC",
    "KeyV",
    "KeyB",
    "KeyN",
    "KeyM",
    "Comma",
    "Dot",
    "Slash",
    "Insert",
    "KpReturn",
    "KpMinus",
    "KpPlus",
    "KpMultiply",
    "KpDivide",
    "Kp0",
    "Kp1",
    "Kp2",
    "Kp3",
    "Kp4",
    "Kp5",
    "Kp6",
    "Kp7",
    "Kp8",
    "Kp9",
    "KpDelete",
    "Function",
};

namespace {

constexpr std::string_view kFnLabel = "Fn \xF0\x9F\x8C\x90";  // fn and the globe, U+1F310

// Labels of key codes 0 to 126; an empty entry has no label.
constexpr std::array<std::string_view, 127> kKeyCodeLabels = {
    // 0-11
    "A",
    "S",
    "D",
    "F",
    "H",
    "G",
    "Z",
    "X",
    "C",
    "V",
    "\xC2\xA7",
    "B",
    // 12-23
    "Q",
    "W",
    "E",
    "R",
    "Y",
    "T",
    "1",
    "2",
    "3",
    "4",
    "6",
    "5",
    // 24-35
    "=",
    "9",
    "7",
    "-",
    "8",
    "0",
    "]",
    "O",
    "U",
    "[",
    "I",
    "P",
    // 36-38, 39 (apostrophe), 40-41, 42 (backslash)
    "Retur",
    "L",
    "J",
    "'",
    "K",
    ";",
    "\\",
    // 43-49, 50 (grave accent), 51, 52 (none)
    ",",
    "/",
    "N",
    "M",
    ".",
    "Tabb",
    "Blanksteg",
    "`",
    "Backsteg",
    "",
    // 53-64
    "Esc",
    "\xE2\x8C\x98 h\xC3\xB6ger",
    "\xE2\x8C\x98 v\xC3\xA4nster",
    "\xE2\x87\xA7 v\xC3\xA4nster",
    "Caps Lock",
    "\xE2\x8C\xA5 v\xC3\xA4nster",
    "\xE2\x8C\x83 v\xC3\xA4nster",
    "\xE2\x87\xA7 h\xC3\xB6ger",
    "\xE2\x8C\xA5 h\xC3\xB6ger",
    "\xE2\x8C\x83 h\xC3\xB6ger",
    kFnLabel,
    "F17",
    // 65-77
    "Num ,",
    "",
    "Num *",
    "",
    "Num +",
    "",
    "Num Clear",
    "",
    "",
    "",
    "Num /",
    "Num Enter",
    "",
    // 78-89
    "Num -",
    "F18",
    "F19",
    "Num =",
    "Num 0",
    "Num 1",
    "Num 2",
    "Num 3",
    "Num 4",
    "Num 5",
    "Num 6",
    "Num 7",
    // 90-95
    "F20",
    "Num 8",
    "Num 9",
    "",
    "",
    "",
    // 96-113
    "F5",
    "F6",
    "F7",
    "F3",
    "F8",
    "F9",
    "",
    "F11",
    "",
    "F13",
    "F16",
    "F14",
    "",
    "F10",
    "",
    "F12",
    "",
    "F15",
    // 114-126
    "Insert",
    "Home",
    "Page Up",
    "Delete",
    "F4",
    "End",
    "F2",
    "Page Down",
    "F1",
    "V\xC3\xA4nster piltangent",
    "H\xC3\xB6ger piltangent",
    "Ned\xC3\xA5tpil",
    "Upp\xC3\xA5tpil",
};

// An unsigned decimal with an optional leading "+", digits only, at most `max`.
std::optional<unsigned> parse_unsigned(std::string_view text, unsigned max) {
  // std::from_chars does not accept a leading plus, so one is removed here. Only one is: "++5"
  // still has a "+" left and fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The value is checked twice: ec catches digits that overflow unsigned long, and `max` catches
  // smaller excesses, such as 70000 for a 16-bit key code. Callers rely on this when they narrow
  // the result.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<unsigned>(value);
}

// Derives the label from the name where it can and uses the table for the rest. The result may be
// a view into `name`, so the caller's text must outlive it; the entries of kNamedKeyNames do.
std::string_view named_key_label(std::string_view name) {
  struct Fixed {
    std::string_view name;
    std::string_view label;
  };
  static constexpr Fixed kFixed[] = {
      {"Tab", "Tabb"},
      {"Space", "Blanksteg"},
      {"Return", "Retur"},
      {"Escape", "Esc"},
      {"UpArrow", "Upp\xC3\xA5tpil"},
      {"DownArrow", "Ned\xC3\xA5tpil"},
      {"LeftArrow", "V\xC3\xA4nster piltangent"},
      {"RightArrow", "H\xC3\xB6ger piltangent"},
      {"Backspace", "Backsteg"},
      {"ControlLeft", "V\xC3\xA4nster Ctrl"},
      {"ControlRight", "H\xC3\xB6ger Ctrl"},
      {"ShiftLeft", "V\xC3\xA4nster Shift"},
      {"ShiftRight", "H\xC3\xB6ger Shift"},
      {"MetaLeft", "V\xC3\xA4nster Win"},
      {"MetaRight", "H\xC3\xB6ger Win"},
  };
  if (name.size() == 4 && name.substr(0, 3) == "Key") return name.substr(3);
  // The length and digit tests let "Num1" become "1" while "NumLock" falls through and keeps its
  // full name.
  if (name.size() == 4 && name.substr(0, 3) == "Num" && name[3] >= '0' && name[3] <= '9')
    return name.substr(3);
  for (const auto& f : kFixed) {
    if (f.name == name) return f.label;
  }
  return name;
}

// Merges several lambdas into one callable, so std::visit selects by the alternative's type. A new
// RawTrigger alternative that no lambda accepts stops the build at each visit below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// None covers both text that is no raw trigger and a malformed one such as "key:abc"; the caller
// cannot tell them apart from the result.
std::optional<RawTrigger> parse_raw_trigger(std::string_view spec) {
  const std::string trimmed = trim_white_space(spec);
  if (trimmed.empty()) return std::nullopt;
  // Matching uses the lowered copy, so "KEY:12" and "Fn" are accepted; `trimmed` keeps the
  // original case.
  const std::string t = ascii_lowered(trimmed);

  if (t == "fn" || t == "globe" || t == "function") return RawTrigger::fn();
  if (t == "right_ctrl" || t == "rightctrl" || t == "ctrl_right") return RawTrigger::right_ctrl();
  if (t == "right_alt" || t == "rightalt" || t == "alt_right" || t == "altgr")
    return RawTrigger::right_alt();

  constexpr std::string_view kKey = "key:";
  constexpr std::string_view kMouse = "mouse:";
  if (t.starts_with(kKey)) {
    // Nothing is trimmed after the prefix, so "key: 12" is rejected for its space. The limit is
    // 65535, which keeps the cast below lossless.
    const auto code = parse_unsigned(std::string_view(t).substr(kKey.size()),
                                     std::numeric_limits<std::uint16_t>::max());
    if (!code) return std::nullopt;
    return RawTrigger::keycode(static_cast<std::uint16_t>(*code));
  }
  if (t.starts_with(kMouse)) {
    const auto button = parse_unsigned(std::string_view(t).substr(kMouse.size()),
                                       std::numeric_limits<std::uint8_t>::max());
    // Buttons 0 and 1 are refused, matching button_down, which ignores them during a capture.
    // "mouse:2" to "mouse:255" pass, and "mouse:256" already fails the limit.
    if (!button || *button < 2) return std::nullopt;
    return RawTrigger::mouse(static_cast<std::uint8_t>(*button));
  }
  if (t.starts_with(kNamedKeyPrefix)) {
    // The prefix was matched in `t` but is cut from `trimmed`; the offset fits both because ASCII
    // lowering keeps the length. Unlike the numeric forms, spaces after the prefix are allowed
    // here.
    const std::string name =
        trim_white_space(std::string_view(trimmed).substr(kNamedKeyPrefix.size()));
    for (std::size_t i = 0; i < kNamedKeyNames.size(); ++i) {
      if (ascii_iequal(name, kNamedKeyNames[i]))
        return RawTrigger::named_key(static_cast<std::uint16_t>(i));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// For triggers that parse_raw_trigger can produce, parsing the result gives the same trigger
// again: button 3 becomes "mouse:3" and then button 3.
std::string raw_trigger_spec(const RawTrigger& trigger) {
  return std::visit(
      Overloaded{
          [](const RawTrigger::Fn&) { return std::string("fn"); },
          [](const RawTrigger::RightCtrl&) { return std::string("right_ctrl"); },
          [](const RawTrigger::RightAlt&) { return std::string("right_alt"); },
          [](const RawTrigger::Keycode& k) { return fmt::format("key:{}", k.code); },
          [](const RawTrigger::Mouse& m) { return fmt::format("mouse:{}", m.button); },
          [](const RawTrigger::NamedKey& n) {
            // An index past the table yields the bare prefix instead of reading out of bounds.
            const std::string_view name =
                n.index < kNamedKeyNames.size() ? kNamedKeyNames[n.index] : std::string_view();
            return fmt::format("{}{}", kNamedKeyPrefix, name);
          },
      },
      trigger.value);
}

std::string raw_trigger_label(const RawTrigger& trigger) {
  return std::visit(
      Overloaded{
          [](const RawTrigger::Fn&) { return std::string(kFnLabel); },
          [](const RawTrigger::RightCtrl&) { return std::string("H\xC3\xB6ger Ctrl"); },
          [](const RawTrigger::RightAlt&) { return std::string("H\xC3\xB6ger Alt"); },
          [](const RawTrigger::Keycode& k) {
            // The range test must come before the lookup. Code 0 gives "A"; code 52 is in range
            // but has an empty entry, and code 200 is past the end, so they become "Tangent 52"
            // and "Tangent 200".
            if (k.code < kKeyCodeLabels.size() && !kKeyCodeLabels[k.code].empty())
              return std::string(kKeyCodeLabels[k.code]);
            return fmt::format("Tangent {}", k.code);
          },
          [](const RawTrigger::Mouse& m) {
            if (m.button == 2) return std::string("Mittenknapp");
            return fmt::format("Musknapp {}", m.button);
          },
          [](const RawTrigger::NamedKey& n) {
            // An index without a name is shown as a number, so a label is never empty for it.
            if (n.index >= kNamedKeyNames.size()) return fmt::format("NamedKey({})", n.index);
            return std::string(named_key_label(kNamedKeyNames[n.index]));
          },
      },
      trigger.value);
}

// Log form only: a named key appears as its index, so Alt reads "NamedKey(0)", and
// parse_raw_trigger does not accept these strings.
std::string debug_string(const RawTrigger& trigger) {
  return std::visit(
      Overloaded{
          [](const RawTrigger::Fn&) { return std::string("Fn"); },
          [](const RawTrigger::RightCtrl&) { return std::string("RightCtrl"); },
          [](const RawTrigger::RightAlt&) { return std::string("RightAlt"); },
          [](const RawTrigger::Keycode& k) { return fmt::format("Keycode({})", k.code); },
          [](const RawTrigger::Mouse& m) { return fmt::format("Mouse({})", m.button); },
          [](const RawTrigger::NamedKey& n) { return fmt::format("NamedKey({})", n.index); },
      },
      trigger.value);
}

// Lets capture_step log either outcome: "Some(Mouse(3))" for a captured button, "None" when Escape
// cancelled the capture.
std::string debug_string(const std::optional<RawTrigger>& trigger) {
  if (!trigger) return "None";
  return fmt::format("Some({})", debug_string(*trigger));
}

}  // namespace quillor::hotkey
