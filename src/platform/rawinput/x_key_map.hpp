#pragma once
// X key codes (evdev numbering plus 8, as Xorg and Xvfb use them) and X buttons mapped to the
// stored numbering of the hotkey setting.

#include <cstdint>
#include <optional>

namespace quillor::platform {

// The stored key code of an X key code; none for keys without one.
std::optional<std::uint16_t> key_code_from_x(unsigned x_keycode);
// An X key code that produces the stored key code (the first when several do); none when no key
// does (fn has none on X11).
std::optional<unsigned> x_keycode_for(std::uint16_t key_code);
// X buttons 1, 3, 2 are 0, 1, 2; 8 and up count on from 3. Buttons 4 to 7 are scrolling: none.
std::optional<std::uint16_t> button_from_x(unsigned x_button);
std::optional<unsigned> x_button_for(std::uint16_t button);

}  // namespace quillor::platform
