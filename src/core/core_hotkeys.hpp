#pragma once
// The hotkey side's view of Core: flags from the dictation controller, the controller's start,
// stop and cancel, Core's press state and registered accelerator, the shell's global-shortcut
// service and event bus, and whether the main window has the keyboard focus.

#include <memory>

#include "hotkey/hotkey_core.hpp"
#include "runtime/clock.hpp"

namespace quillor {

struct Core;

class CoreHotkeys final : public hotkey::HotkeyCore {
 public:
  // `core` owns this object and outlives it.
  explicit CoreHotkeys(Core& core) : core_(core) {}

  bool dictating() const override;
  bool paused() const override;
  bool toggle_mode() const override;
  Task<void> start_dictation() override;
  Task<void> stop_dictation() override;
  Task<void> cancel_dictation() override;
  hotkey::HotkeyPressCell& press_state() override;
  hotkey::RegisteredHotkey& registered_hotkey() override;
  void spawn(Task<void> task) override;
  Clock& clock() override { return clock_; }
  platform::GlobalShortcuts& global_shortcuts() override;
  void emit(std::string_view event, const OrderedJson& payload) override;
  bool main_window_focused() const override;
  hotkey::RawHotkeys& raw_hotkeys() override;

 private:
  Core& core_;
  SteadyClock clock_;
};

// The handle the hotkey side holds: it keeps Core alive.
hotkey::HotkeyCoreHandle hotkey_handle(const std::shared_ptr<Core>& core);

}  // namespace quillor
