#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillor::hotkey {

// A hotkey that the raw listener watches itself: a single key or an extra mouse button. Key codes
// are the stored form of the hotkey setting (the numbering of the original keyboard tables); the
// raw-input layer maps the X key codes onto them.
struct RawTrigger {
  struct Fn {
    friend bool operator==(const Fn&, const Fn&) = default;
  };
  struct RightCtrl {
    friend bool operator==(const RightCtrl&, const RightCtrl&) = default;
  };
  struct RightAlt {
    friend bool operator==(const RightAlt&, const RightAlt&) = default;
  };
  struct Keycode {
    std::uint16_t code;
    friend bool operator==(const Keycode&, const Keycode&) = default;
  };
  // Button 2 is the middle button; 0 and 1 (left, right) are never triggers.
  struct Mouse {
    std::uint8_t button;
    friend bool operator==(const Mouse&, const Mouse&) = default;
  };
  // Index into kNamedKeyNames.
  struct NamedKey {
    std::uint16_t index;
    friend bool operator==(const NamedKey&, const NamedKey&) = default;
  };

  std::variant<Fn, RightCtrl, RightAlt, Keycode, Mouse, NamedKey> value;

  friend bool operator==(const RawTrigger&, const RawTrigger&) = default;

  static RawTrigger fn() { return {Fn{}}; }
  static RawTrigger right_ctrl() { return {RightCtrl{}}; }
  static RawTrigger right_alt() { return {RightAlt{}}; }
  static RawTrigger keycode(std::uint16_t code) { return {Keycode{code}}; }
  static RawTrigger mouse(std::uint8_t button) { return {Mouse{button}}; }
  static RawTrigger named_key(std::uint16_t index) { return {NamedKey{index}}; }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
};

// The key names accepted after kNamedKeyPrefix, in index order.
inline constexpr std::size_t kNamedKeyCount = 105;
extern const std::array<std::string_view, kNamedKeyCount> kNamedKeyNames;

// The prefix of a named-key spec text ("named:KeyA"). Named keys are accepted, written back and
// labelled, but match no key event on this platform.
inline constexpr std::string_view kNamedKeyPrefix = "named:";

// Key codes with a meaning of their own in the raw listener.
inline constexpr std::uint16_t kEscapeKeyCode = 53;
inline constexpr std::uint16_t kRightAltKeyCode = 61;
inline constexpr std::uint16_t kRightCtrlKeyCode = 62;
inline constexpr std::uint16_t kFnKeyCode = 63;
// 54 to 63: Command, Shift, Caps Lock, Option, Control and fn keys, left and right.
inline constexpr bool is_modifier_key_code(std::uint16_t code) {
  return code >= 54 && code <= 63;
}

// The trigger a spec text names, or none when the text is an accelerator (a key combination).
std::optional<RawTrigger> parse_raw_trigger(std::string_view spec);
// The canonical spec text; parsing it gives the same trigger.
std::string raw_trigger_spec(const RawTrigger& trigger);
// The Swedish display label.
std::string raw_trigger_label(const RawTrigger& trigger);
// Log-line forms: "RightCtrl", "Keycode(96)"; "None" or "Some(Mouse(3))".
std::string debug_string(const RawTrigger& trigger);
std::string debug_string(const std::optional<RawTrigger>& trigger);

}  // namespace quillor::hotkey
