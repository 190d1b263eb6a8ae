#pragma once
// The hotkey side's host on the program: flags from the dictation controller, the controller's
// start, stop and cancel, Core's press state and registered accelerator, the shell's runtime,
// global-shortcut service and event bus, and whether the main window has the keyboard focus.

#include <memory>

#include "core/core.hpp"
#include "host/app.hpp"
#include "hotkey/hotkey_host.hpp"
#include "runtime/clock.hpp"

namespace quillor::wiring {

class AppHotkeyHost final : public hotkey::HotkeyHost {
 public:
  // Keeps Core alive for as long as the hotkey side holds this host.
  AppHotkeyHost(host::App app, std::shared_ptr<core::Core> core)
      : app_(std::move(app)), core_(std::move(core)) {}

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
  host::App app_;
  std::shared_ptr<core::Core> core_;
  SteadyClock clock_;
};

// The handle the hotkey side holds: it keeps Core alive.
hotkey::HotkeyHostHandle make_hotkey_host(host::App app, std::shared_ptr<core::Core> core);

}  // namespace quillor::wiring
