#pragma once
// Accelerator texts for system-wide shortcuts: modifiers and one key joined by "+", letter case
// and blanks around the parts ignored: "ctrl+shift+d", "Alt + F5", "CommandOrControl+Space".
// Modifiers: ctrl/control, shift, alt/option, super/meta/win/cmd/command; commandorcontrol and
// cmdorctrl mean ctrl here. Keys: a-z, 0-9, f1-f24, the names of kKeyNames (space, tab, enter,
// escape, up, pageup, num0, minus, ...), the punctuation characters themselves, and the forms
// "KeyD" and "Digit1".

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::platform {

enum Modifier : std::uint8_t {
  kModCtrl = 1 << 0,
  kModShift = 1 << 1,
  kModAlt = 1 << 2,
  kModSuper = 1 << 3,
};

// A parsed accelerator: a modifier set and a key (an X keysym value; the values are the X
// protocol's and need no X library). Two shortcuts are equal when both parts are.
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::uint32_t keysym = 0;

  // A number naming the shortcut, the same for equal shortcuts.
  std::uint64_t id() const { return (std::uint64_t{modifiers} << 32) | keysym; }
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// Errors: "empty shortcut", "unknown key 'x'", "'ctrl+shift' has no key", "'a+b' has more than
// one key".
Result<Shortcut> parse_accelerator(std::string_view text);
// The canonical text: modifiers in the order ctrl, alt, shift, super, then the key, lower case.
std::string accelerator_text(const Shortcut& shortcut);

}  // namespace quillor::platform
