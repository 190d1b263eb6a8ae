/*
 * Hands capture requests to the raw listener and answers two questions about a hotkey text:
 * whether it can be registered, and how to label it. Both answers try the text as a raw trigger
 * first and treat it otherwise only when that fails. The probe finds out by registering the
 * shortcut for a moment and unregistering it again.
 */
#include "hotkey/capture.hpp"

#include "hotkey/hotkey.hpp"
#include "hotkey/raw_hotkeys.hpp"
#include "hotkey/raw_trigger.hpp"
#include "runtime/log.hpp"

namespace quillor::hotkey {

void start_hotkey_capture(const HotkeyHostHandle& core) {
  core->raw_hotkeys().start_capture(core);
}

void cancel_hotkey_capture(RawHotkeys& raw) {
  raw.cancel_capture();
}

void cancel_hotkey_capture() {
  cancel_hotkey_capture(RawHotkeys::process());
}

OrderedJson HotkeyConflicts::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["conflicts"] = conflicts;
  return out;
}

HotkeyConflicts capture_hotkey_conflicts(const HotkeyHostHandle& core, std::string_view hotkey) {
  if (parse_raw_trigger(hotkey)) return {};  // raw triggers never conflict
  auto shortcut = platform::parse_accelerator(hotkey);
  if (!shortcut) {
    log::debug(kHotkeyLogTarget, "hotkey probe: invalid format: {}", shortcut.error().chain());
    return {{"invalid"}};
  }
  // Comes before the trial registration, so that probing the hotkey in use never registers and
  // unregisters it.
  if (core->registered_hotkey().holds(*shortcut)) return {};  // the current hotkey itself
  auto& shortcuts = core->global_shortcuts();
  if (auto registered = shortcuts.register_shortcut(*shortcut); !registered) {
    log::debug(kHotkeyLogTarget, "hotkey probe: in use: {}", registered.error().chain());
    return {{"in_use"}};
  }
  (void)shortcuts.unregister_shortcut(*shortcut);
  return {};
}

std::string describe_hotkey(std::string_view hotkey) {
  if (auto trigger = parse_raw_trigger(hotkey)) return raw_trigger_label(*trigger);
  return std::string(hotkey);
}

}  // namespace quillor::hotkey
