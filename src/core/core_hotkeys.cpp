/*
 * Connects the hotkey code to the core: queries read the dictation flags, the mode and the window
 * focus, actions forward to the dictation controller, and shortcuts, tasks and events go through
 * the app handle. Missing parts are tolerated. Without a controller the queries answer false and
 * the actions finish without effect; without the plug-in, registering a shortcut returns an error.
 */
#include "core/core_hotkeys.hpp"

#include "core/core.hpp"
#include "core/session.hpp"
#include "host/plugins/global_shortcut.hpp"
#include "hotkey/raw_hotkeys.hpp"

namespace quillor {
namespace {

// Stands in when the program runs without the global-shortcut plug-in (tests of the frame):
// combinations cannot be registered, single keys and buttons still work.
class NoGlobalShortcuts final : public platform::GlobalShortcuts {
 public:
  Result<void> register_shortcut(const platform::Shortcut&) override {
    return Err("global shortcuts are not available");
  }
  Result<void> unregister_shortcut(const platform::Shortcut&) override {
    return Err("global shortcuts are not available");
  }
  void unregister_all() override {}
  bool is_registered(const platform::Shortcut&) const override { return false; }
  void set_handler(Handler) override {}
};

}  // namespace

// The controller pointer is tested first, since it can be null; the flag is then read without a
// lock.
bool CoreHotkeys::dictating() const { return core_.dictation && core_.dictation->dictating.load(); }

bool CoreHotkeys::paused() const { return core_.dictation && core_.dictation->paused.load(); }

bool CoreHotkeys::toggle_mode() const {
  // Compares the mode under the settings' shared lock, which avoids copying the whole record.
  return core_.settings.read([](const Settings& s) { return s.mode == DictationMode::toggle; });
}

Task<void> CoreHotkeys::start_dictation() {
  // The local copy of the shared pointer keeps the controller alive while this coroutine is
  // suspended.
  if (auto d = core_.dictation) co_await dictation::start_dictation(d);
}

Task<void> CoreHotkeys::stop_dictation() {
  if (auto d = core_.dictation) co_await dictation::stop_dictation(d);
}

Task<void> CoreHotkeys::cancel_dictation() {
  if (auto d = core_.dictation) co_await dictation::cancel_dictation(d);
}

hotkey::HotkeyPressCell& CoreHotkeys::press_state() { return core_.press_state; }

hotkey::RegisteredHotkey& CoreHotkeys::registered_hotkey() { return core_.registered_hotkey; }

void CoreHotkeys::spawn(Task<void> task) { core_.app_handle.runtime().spawn(std::move(task)); }

platform::GlobalShortcuts& CoreHotkeys::global_shortcuts() {
  if (auto plugin = core_.app_handle.plugin<host::GlobalShortcutPlugin>()) return plugin->shortcuts();
  // Static because a reference is returned; callers without the plug-in share this one stateless
  // object.
  static NoGlobalShortcuts none;
  return none;
}

void CoreHotkeys::emit(std::string_view event, const OrderedJson& payload) {
  core_.app_handle.emit(std::string(event), payload);
}

bool CoreHotkeys::main_window_focused() const { return core_.main_window_focused.load(); }

hotkey::RawHotkeys& CoreHotkeys::raw_hotkeys() { return hotkey::RawHotkeys::process(); }

// `core` must not be null, as it is dereferenced here. The handle receives the shared pointer
// together with the raw pointer to the core's hotkeys member.
hotkey::HotkeyCoreHandle hotkey_handle(const std::shared_ptr<Core>& core) {
  return hotkey::HotkeyCoreHandle(core, core->hotkeys.get());
}

}  // namespace quillor
