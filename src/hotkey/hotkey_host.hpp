#pragma once
// What the hotkey side needs of the shared application state. Core implements it; its handle is a
// shared_ptr (an aliasing pointer into Core keeps Core alive), held by every hotkey task, by the
// raw listener's target and by the capture slot.

#include <memory>
#include <string_view>

#include "hotkey/press_state.hpp"
#include "platform/grabs/global_shortcuts.hpp"
#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/runtime.hpp"

namespace quillor::hotkey {

class RawHotkeys;

class HotkeyHost {
 public:
  virtual ~HotkeyHost() = default;

  // Flags and the mode setting; read from any thread (the listener's, the shortcut service's,
  // runtime workers) while no hotkey lock is held, except `dictating`, which is read under the
  // press-state lock and must not take a lock of its own.
  virtual bool dictating() const = 0;
  virtual bool paused() const = 0;
  // mode == toggle, read under the settings read lock.
  virtual bool toggle_mode() const = 0;

  // The controller's operations; the hotkey tasks await them on the async runtime.
  virtual Task<void> start_dictation() = 0;
  virtual Task<void> stop_dictation() = 0;
  virtual Task<void> cancel_dictation() = 0;

  // Members of the shared state that the hotkey side owns.
  virtual HotkeyPressCell& press_state() = 0;
  virtual RegisteredHotkey& registered_hotkey() = 0;

  // Starts a detached task on the async runtime (any thread).
  virtual void spawn(Task<void> task) = 0;
  // The monotonic clock of press times and of the tap timer.
  virtual Clock& clock() = 0;

  // Window shell: the global-shortcut service, an event to every window, and whether the main
  // window has the keyboard focus. `emit` and `main_window_focused` are called on the raw
  // listener's thread.
  virtual platform::GlobalShortcuts& global_shortcuts() = 0;
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  virtual bool main_window_focused() const = 0;

  // The raw listener: RawHotkeys::process() in the program.
  virtual RawHotkeys& raw_hotkeys() = 0;
};

using HotkeyHostHandle = std::shared_ptr<HotkeyHost>;

}  // namespace quillor::hotkey
