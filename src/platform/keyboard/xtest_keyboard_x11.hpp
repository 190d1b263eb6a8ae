#pragma once
// The keyboard service over XTest.
//
// Characters come from the layout's own keys when the current group has them at a level
// reachable with or without Shift; every other character (å on a US map, emoji, AltGr symbols)
// is typed through spare keycodes that are mapped to it for the moment, in one keymap change
// per segment of the text, and unmapped a while after the last connection closed. Each keymap
// change makes every X client reload its keymap, so a whole text is planned for as few changes
// as the spare keys allow: each spare key holds two characters (plain and with Shift) in each of
// up to four groups, and the groups other than the current one are reached by locking them for
// the keystroke. Since clients translate key codes with the keymap they hold when they get round
// to an event, a character is replaced or removed only after a wait that covers the keys typed
// through it.
//
// Modifiers the user holds (the push-to-talk key may be right Control or right Alt) would turn
// typed letters into shortcuts: a connection releases them when it opens, unlocks Caps Lock,
// and on close locks it again and presses back the modifiers that a keyboard of the user still
// holds, letting go of that press again when the user lets go of the key. A modifier held
// through XTest (automation, an on-screen keyboard) is not pressed back: nothing tells whether
// its holder let go of it meanwhile.

#include <chrono>
#include <memory>
#include <string>

#include "platform/keyboard/keyboard.hpp"

namespace quillor::platform {

struct XTestKeyboardOptions {
  std::string display;  // empty: $DISPLAY
  // Wait after a keymap change before typing, and after typing before the next change, so the
  // target has reloaded its keymap and translated the keys typed with the old one.
  std::chrono::milliseconds settle{20};
  // X clients translate key codes with the keymap they hold when they process an event, which
  // for a busy target can be well after it was sent. Before spare keys are remapped or
  // restored, this much time per key typed since the last change is added to the settle, so a
  // target that processes 1000 keys a second still translates them all with the mapping they
  // were typed with.
  std::chrono::microseconds per_key_before_change{1000};
};

class SpareKeyKeeper;
class HeldKeyFollower;

class XTestKeyboardService final : public KeyboardService {
 public:
  explicit XTestKeyboardService(XTestKeyboardOptions options = {});
  // Waits until the characters still on spare keys may come off, and takes them off.
  ~XTestKeyboardService() override;
  Result<std::unique_ptr<KeyboardConnection>> open() override;

  // Whether no character of ours is left on a spare key (they come off a while after the last
  // connection closed).
  bool spare_keys_restored() const;

 private:
  XTestKeyboardOptions options_;
  std::shared_ptr<SpareKeyKeeper> keeper_;
  std::shared_ptr<HeldKeyFollower> follower_;
};

}  // namespace quillor::platform
