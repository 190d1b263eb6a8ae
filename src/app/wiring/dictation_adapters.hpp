#pragma once
// The dictation controller's ports on the real services: microphone capture on the audio device
// layer, gateway sessions on the runtime, the injection engine on the blocking-work pool, the
// window shell's event bus, overlay window, pause item and launch-at-login plug-in, the start
// and stop sounds, the account's token file and caches, and the shared state's settings record
// and hotkey press state.
//
// Thread contract: as the ports (core/dictation_ports.hpp). Adapters that reach Core hold it
// weakly, so the controller (which Core holds) never keeps Core alive.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/wiring/pause_item_slot.hpp"
#include "core/dictation_controller.hpp"
#include "host/app.hpp"
#include "injection/injection.hpp"
#include "platform/audio/audio_system.hpp"
#include "runtime/runtime.hpp"
#include "stream/session.hpp"

namespace quillor::core {
struct Core;
}  // namespace quillor::core

namespace quillor::wiring {

// wss://<QUILLOR_GATEWAY_HOST>/v1/stream, fixed at build time.
std::string_view builtin_gateway_url();

class AudioCaptureStarter final : public core::CaptureStarter {
 public:
  AudioCaptureStarter(std::shared_ptr<platform::AudioSystem> audio,
                      std::shared_ptr<const audio::GainCell> gain);
  Result<std::unique_ptr<core::MicCapture>> start(const core::CaptureRequest& request,
                                                  Sender<audio::AudioMessage> sink) override;

 private:
  std::shared_ptr<platform::AudioSystem> audio_;
  std::shared_ptr<const audio::GainCell> gain_;
};

class GatewayStreamOpener final : public core::StreamOpener {
 public:
  GatewayStreamOpener(boost::asio::any_io_executor executor, StreamSessionOptions options = {});
  StreamHandle open(StreamConfig config) override;

 private:
  boost::asio::any_io_executor executor_;
  StreamSessionOptions options_;
};

// Runs the engine's operations on the runtime's blocking-work pool. A job that throws is
// reported as a fatal error by the pool and answered as a task without result.
class EngineInjectionRunner final : public core::InjectionRunner {
 public:
  EngineInjectionRunner(std::shared_ptr<injection::Injection> engine, Runtime& runtime);
  Task<core::InjectionRun<injection::FinalOutcome>> apply_final_text(
      std::string app, std::string text, injection::FinalAction action) override;
  Task<core::InjectionRun<void>> type_live_partial(std::string app, std::string text) override;
  void reset_live_text() override;

 private:
  std::shared_ptr<injection::Injection> engine_;
  Runtime& runtime_;
};

class BeepSoundPlayer final : public core::SoundPlayer {
 public:
  explicit BeepSoundPlayer(std::shared_ptr<platform::AudioSystem> audio);
  void play(core::Beep beep, std::string_view sound_theme) override;

 private:
  std::shared_ptr<platform::AudioSystem> audio_;
};

// tokens.json and the list caches in the configuration directory.
class ConfigDirAccountFiles final : public core::AccountFiles {
 public:
  explicit ConfigDirAccountFiles(std::filesystem::path config_dir);
  std::optional<std::string> access_token() override;
  auth::Versioned<auth::WordlistEntry> wordlist() override;
  auth::Versioned<auth::Snippet> snippets() override;

 private:
  std::filesystem::path config_dir_;
};

// Events to every window, the overlay window, the tray's pause item, and the launch-at-login
// plug-in.
class AppDictationShell final : public core::DictationShell {
 public:
  AppDictationShell(host::App app, std::shared_ptr<PauseItemSlot> pause_item);
  void emit(std::string_view event, const OrderedJson& payload) override;
  void show_overlay(bool visible) override;
  Result<void> set_pause_item_text(const std::string& text) override;
  Result<void> set_autostart(bool enabled) override;

 private:
  host::App app_;
  std::shared_ptr<PauseItemSlot> pause_item_;
};

class CoreSettingsStore final : public core::SettingsStore {
 public:
  explicit CoreSettingsStore(std::weak_ptr<core::Core> core);
  Settings copy() const override;
  void replace(Settings settings) override;
  void update(const std::function<void(Settings&)>& change) override;

 private:
  std::weak_ptr<core::Core> core_;
};

using RegisterHotkey = std::function<Result<void>(std::string_view spec)>;

class CoreHotkeyControl final : public core::HotkeyControl {
 public:
  CoreHotkeyControl(std::weak_ptr<core::Core> core, RegisterHotkey register_hotkey);
  Result<void> register_hotkey(std::string_view spec) override;
  void session_ended() override;
  void reset_press_state() override;

 private:
  std::weak_ptr<core::Core> core_;
  RegisterHotkey register_;
};

// What the program hands over to build the controller on the real services.
struct DictationWiring {
  std::shared_ptr<core::Core> core;
  // The shell the controller's events, overlay and autostart go to; empty in tests without one.
  host::App app;
  // Where the tray puts its pause item; none: the controller has no item to name.
  std::shared_ptr<PauseItemSlot> pause_item = std::make_shared<PauseItemSlot>();
  Runtime* runtime = nullptr;  // the application's runtime
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<platform::FrontmostAppService> frontmost;
  // hotkey::register_hotkey on the hotkey side's host.
  RegisterHotkey register_hotkey;
  // Where tokens.json and the list caches live.
  std::filesystem::path config_dir;
  // The settings push after every accepted change (make_settings_push, account_sync.hpp); none:
  // settings changes stay on this device.
  std::shared_ptr<core::SettingsPush> push;
  std::shared_ptr<Clock> clock;  // none: real time
};

// Builds the controller over Core's settings, gain cell and press state, the shell and the
// pause item. Store the result in Core::dictation.
core::DictationHandle make_dictation_controller(const DictationWiring& wiring);

}  // namespace quillor::wiring
