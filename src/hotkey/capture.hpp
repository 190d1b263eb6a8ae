#pragma once
// Bodies of the four hotkey commands of the web views. They run to their end on the thread on
// which the dispatcher delivers the call; none fails (the probe reports problems as entries).

#include <string>
#include <string_view>
#include <vector>

#include "hotkey/hotkey_host.hpp"
#include "runtime/json.hpp"

namespace quillor::hotkey {

class RawHotkeys;

// Arms a capture: the next key or extra mouse button pressed while the main window has the focus
// is announced as "hotkey://captured" with {"hotkey", "label"}, Escape as {"cancelled": true}.
void start_hotkey_capture(const HotkeyHostHandle& core);
void cancel_hotkey_capture(RawHotkeys& raw);
void cancel_hotkey_capture();  // the process-wide listener

// {"conflicts": []}, {"conflicts": ["invalid"]} or {"conflicts": ["in_use"]}.
struct HotkeyConflicts {
  std::vector<std::string> conflicts;
  OrderedJson to_json() const;
  friend bool operator==(const HotkeyConflicts&, const HotkeyConflicts&) = default;
};
HotkeyConflicts capture_hotkey_conflicts(const HotkeyHostHandle& core, std::string_view hotkey);

// The label of a raw trigger, else the text exactly as given.
std::string describe_hotkey(std::string_view hotkey);

}  // namespace quillor::hotkey
