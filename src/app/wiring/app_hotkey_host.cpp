/*
 * Answers the hotkey side's questions and requests from Core, its dictation controller and the
 * shell. The controller is looked up on each call because Core may not have one yet: until it
 * does, the flags read false and start, stop and cancel finish without doing anything. Press state
 * and the registered hotkey are handed out as references into Core, which this host keeps alive.
 */
#include "app/wiring/app_hotkey_host.hpp"

#include "core/session.hpp"
#include "host/plugins/global_shortcut.hpp"
#include "hotkey/raw_hotkeys.hpp"

namespace quillor::wiring {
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
  // With no registration ever accepted there is nothing to clear, so this and the handler setter
  // can be empty.
  void unregister_all() override {}
  bool is_registered(const platform::Shortcut&) const override { return false; }
  void set_handler(Handler) override {}
};

}  // namespace

bool AppHotkeyHost::dictating() const {
  return core_->dictation && core_->dictation->dictating.load();
}

bool AppHotkeyHost::paused() const {
  return core_->dictation && core_->dictation->paused.load();
}

bool AppHotkeyHost::toggle_mode() const {
  // Evaluates the mode inside read(), so just a bool leaves the record and no full Settings copy
  // is made.
  return core_->settings.read([](const Settings& s) { return s.mode == DictationMode::toggle; });
}

Task<void> AppHotkeyHost::start_dictation() {
  // `d` is a copy of the handle held in the coroutine frame, so the controller survives the
  // suspension even if Core drops its own handle meanwhile.
  if (auto d = core_->dictation) co_await core::start_dictation(d);
}

Task<void> AppHotkeyHost::stop_dictation() {
  if (auto d = core_->dictation) co_await core::stop_dictation(d);
}

Task<void> AppHotkeyHost::cancel_dictation() {
  if (auto d = core_->dictation) co_await core::cancel_dictation(d);
}

hotkey::HotkeyPressCell& AppHotkeyHost::press_state() {
  return core_->press_state;
}

hotkey::RegisteredHotkey& AppHotkeyHost::registered_hotkey() {
  return core_->registered_hotkey;
}

void AppHotkeyHost::spawn(Task<void> task) {
  app_.runtime().spawn(std::move(task));
}

platform::GlobalShortcuts& AppHotkeyHost::global_shortcuts() {
  if (auto plugin = app_.plugin<host::GlobalShortcutPlugin>()) return plugin->shortcuts();
  // Static because the method returns a reference, which must stay valid after the call.
  static NoGlobalShortcuts none;
  return none;
}

void AppHotkeyHost::emit(std::string_view event, const OrderedJson& payload) {
  app_.emit(std::string(event), payload);
}

bool AppHotkeyHost::main_window_focused() const {
  return core_->main_window_focused.load();
}

hotkey::RawHotkeys& AppHotkeyHost::raw_hotkeys() {
  return hotkey::RawHotkeys::process();
}

hotkey::HotkeyHostHandle make_hotkey_host(host::App app, std::shared_ptr<core::Core> core) {
  return std::make_shared<AppHotkeyHost>(std::move(app), std::move(core));
}

}  // namespace quillor::wiring
