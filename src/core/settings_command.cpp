/*
 * Applies a settings change in a fixed order. The argument is read and normalised before anything
 * is touched; then, under settings_change_mutex, the record is replaced, saved and compared with
 * the old one to decide what to register, switch or cancel. The push to the account starts after
 * that.
 */
#include "core/session.hpp"
#include "runtime/log.hpp"
#include "settings/settings_file.hpp"

namespace quillor::core {
namespace {

// A failed write is only logged: the new settings stay in force and the caller goes on.
void save_or_warn(DictationController& core, const Settings& settings) {
  if (auto saved = save_settings(core.ports.settings_path, settings); !saved) {
    log::warn(kLogTarget, "failed saving settings: {}", saved.error().chain());
  }
}

}  // namespace

Result<std::string> set_settings(DictationController& core, const OrderedJson& settings) {
  auto read = read_settings_map(settings);
  if (!read) return Err(std::move(read).error());
  Settings next = std::move(*read);
  normalize_settings(next);

  SettingsStore& store = *core.ports.settings;
  std::lock_guard change_lock(core.settings_change_mutex);
  const Settings old = store.copy();
  store.replace(next);
  save_or_warn(core, next);
  apply_settings_change(core, old, next);

  if (core.ports.push) core.ports.push->spawn_push();
  // Read again instead of answering with next: with F8 in force and a requested F9 that fails to
  // register, the answer carries F8.
  return settings_to_json(store.copy());
}

void apply_settings_change(DictationController& core, const Settings& old, const Settings& next) {
  SettingsStore& store = *core.ports.settings;
  HotkeyControl& hotkeys = *core.ports.hotkeys;
  core.ports.mic_gain->store(static_cast<float>(next.mic_gain));

  const bool hotkey_changed = next.hotkey != old.hotkey;
  if (hotkey_changed) {
    if (auto registered = hotkeys.register_hotkey(next.hotkey); !registered) {
      log::warn(kLogTarget, "hotkey re-registration failed: {}", registered.error().chain());
      (void)hotkeys.register_hotkey(old.hotkey);
      // Only the record in force goes back: the file keeps the requested hotkey, which the next
      // start tries again.
      store.update([&](Settings& s) { s.hotkey = old.hotkey; });
    }
  }

  if (next.autostart != old.autostart) apply_autostart(core, next.autostart);

  if (hotkey_changed || next.mode != old.mode || next.live_text != old.live_text ||
      next.mic_device_id != old.mic_device_id) {
    hotkeys.reset_press_state();
    if (!hotkey_changed) (void)hotkeys.register_hotkey(next.hotkey);
    // Spawned because this synchronous function cannot await it, so the call may return before the
    // session has left the slot.
    core.spawn(cancel_dictation(core.shared_from_this()));
  }
}

}  // namespace quillor::core
