#pragma once
// The one shared state of the application, without the window shell: the program builds it where
// it is assembled and hands it to the commands and the adapters; handlers and tasks hold their own
// handle.
// Each member carries its own lock; flags are read without one.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "audio/audio_message.hpp"
#include "audio/capture.hpp"
#include "auth/auth_status.hpp"
#include "auth/sync_transport.hpp"
#include "core/dictation_controller.hpp"
#include "hotkey/press_state.hpp"
#include "injection/injection.hpp"
#include "platform/audio/audio_system.hpp"
#include "settings/settings.hpp"

namespace quillor::core {

// The settings record behind a read-write lock.
class SettingsCell {
 public:
  explicit SettingsCell(Settings initial) : value_(std::move(initial)) {}
  Settings copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(value_);
  }
  void replace(Settings next) {
    std::unique_lock lock(mutex_);
    value_ = std::move(next);
  }
  // Changes the record in place under the write lock, so no other writer lands in between.
  template <class F>
  void update(F&& change) {
    std::unique_lock lock(mutex_);
    change(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  Settings value_;
};

struct CoreInit {
  std::filesystem::path settings_path;
  std::shared_ptr<injection::Injection> injection;
  Settings settings;
};

// Members in the order of the application's record. The dictation session slot and the
// account and sync states join as their subsystems land.
struct Core {
  explicit Core(CoreInit init);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::filesystem::path settings_path;
  // The account state: token and profile files, the account client, the pending device code.
  std::shared_ptr<auth::AuthState> auth;
  // The sync caches, the account service's base URL and the sync client; placed by setup.
  std::shared_ptr<auth::SyncLink> sync;
  std::shared_ptr<injection::Injection> injection;
  // Read by the audio callback on every block.
  std::shared_ptr<audio::GainCell> mic_gain;
  SettingsCell settings;
  hotkey::RegisteredHotkey registered_hotkey;
  hotkey::HotkeyPressCell press_state;
  // The dictation controller with its session slot, session counter, the flags dictating,
  // paused, learning_active and overlay_visible, and the microphone-preview capture;
  // the program's wiring (app/wiring/dictation_adapters.hpp) builds it over the members above.
  std::shared_ptr<DictationController> dictation;
  // The audio device layer that captures, previews, sounds and the microphone list use.
  std::shared_ptr<platform::AudioSystem> audio;
  // Kept from the main window's focus events; hotkey captures accept keys only while it holds.
  std::atomic<bool> main_window_focused{false};
};

}  // namespace quillor::core
