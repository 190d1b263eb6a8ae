#pragma once
// The keyboard service over XTest.
//
// Characters come from the layout's own keys when the current group has them at a level
// reachable with or without Shift; every other character (å on a US map, emoji, AltGr symbols)
// is typed through spare keycodes that are mapped to it for the moment, in one keymap change
// per chunk, and unmapped afterwards. Each keymap change makes every X client reload its
// keymap, hence chunks instead of a change per character.
//
// Modifiers the user holds (the push-to-talk key may be right Control or right Alt) would turn
// typed letters into shortcuts: a connection releases them when it opens, unlocks Caps Lock,
// and on close locks it again and presses back the modifiers that a physical keyboard still
// holds.

#include <chrono>
#include <string>

#include "platform/keyboard/keyboard.hpp"

namespace quillor::platform {

struct XTestKeyboardOptions {
  std::string display;  // empty: $DISPLAY
  // Wait after a keymap change before typing, and after typing before the next change, so the
  // target has reloaded its keymap and translated the keys typed with the old one.
  std::chrono::milliseconds settle{20};
};

class XTestKeyboardService final : public KeyboardService {
 public:
  explicit XTestKeyboardService(XTestKeyboardOptions options = {});
  Result<std::unique_ptr<KeyboardConnection>> open() override;

 private:
  XTestKeyboardOptions options_;
};

}  // namespace quillor::platform
