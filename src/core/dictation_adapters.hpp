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

#include "core/dictation_core.hpp"
#include "host/app.hpp"
#include "injection/injection.hpp"
#include "platform/audio/audio_system.hpp"
#include "runtime/runtime.hpp"
#include "stream/session.hpp"

namespace quillor {

struct Core;

namespace dictation {

// wss://<QUILLOR_GATEWAY_HOST>/v1/stream, fixed at build time.
std::string_view builtin_gateway_url();

class AudioCaptureStarter final : public CaptureStarter {
 public:
  AudioCaptureStarter(std::shared_ptr<platform::AudioSystem> audio,
                      std::shared_ptr<const audio::GainCell> gain);
  Result<std::unique_ptr<MicCapture>> start(const CaptureRequest& request,
                                            Sender<audio::AudioMessage> sink) override;

 private:
  std::shared_ptr<platform::AudioSystem> audio_;
  std::shared_ptr<const audio::GainCell> gain_;
};

class GatewayStreamOpener final : public StreamOpener {
 public:
  GatewayStreamOpener(boost::asio::any_io_executor executor, StreamSessionOptions options = {});
  StreamHandle open(StreamConfig config) override;

 private:
  boost::asio::any_io_executor executor_;
  StreamSessionOptions options_;
};

// Runs the engine's operations on the runtime's blocking-work pool. A job that throws is
// reported as a fatal error by the pool and answered as a task without result.
class EngineInjectionRunner final : public InjectionRunner {
 public:
  EngineInjectionRunner(std::shared_ptr<injection::Injection> engine, Runtime& runtime);
  Task<InjectionRun<injection::FinalOutcome>> apply_final_text(
      std::string app, std::string text, injection::FinalAction action) override;
  Task<InjectionRun<void>> type_live_partial(std::string app, std::string text) override;
  void reset_live_text() override;

 private:
  std::shared_ptr<injection::Injection> engine_;
  Runtime& runtime_;
};

class BeepSoundPlayer final : public SoundPlayer {
 public:
  explicit BeepSoundPlayer(std::shared_ptr<platform::AudioSystem> audio);
  void play(Beep beep, std::string_view sound_theme) override;

 private:
  std::shared_ptr<platform::AudioSystem> audio_;
};

// tokens.json and the list caches in the configuration directory.
class ConfigDirAccountFiles final : public AccountFiles {
 public:
  explicit ConfigDirAccountFiles(std::filesystem::path config_dir);
  std::optional<std::string> access_token() override;
  auth::Versioned<auth::WordlistEntry> wordlist() override;
  auth::Versioned<auth::Snippet> snippets() override;

 private:
  std::filesystem::path config_dir_;
};

// Events to every window, the overlay window, the tray's pause item held by Core, and the
// launch-at-login plug-in.
class AppDictationShell final : public DictationShell {
 public:
  AppDictationShell(host::App app, std::weak_ptr<Core> core);
  void emit(std::string_view event, const OrderedJson& payload) override;
  void show_overlay(bool visible) override;
  Result<void> set_pause_item_text(const std::string& text) override;
  Result<void> set_autostart(bool enabled) override;

 private:
  host::App app_;
  std::weak_ptr<Core> core_;
};

class CoreSettingsStore final : public SettingsStore {
 public:
  explicit CoreSettingsStore(std::weak_ptr<Core> core);
  Settings copy() const override;
  void replace(Settings settings) override;
  void update(const std::function<void(Settings&)>& change) override;

 private:
  std::weak_ptr<Core> core_;
};

using RegisterHotkey = std::function<Result<void>(std::string_view spec)>;

class CoreHotkeyControl final : public HotkeyControl {
 public:
  CoreHotkeyControl(std::weak_ptr<Core> core, RegisterHotkey register_hotkey);
  Result<void> register_hotkey(std::string_view spec) override;
  void session_ended() override;
  void reset_press_state() override;

 private:
  std::weak_ptr<Core> core_;
  RegisterHotkey register_;
};

// What the program hands over to build the controller on the real services.
struct DictationWiring {
  std::shared_ptr<Core> core;
  Runtime* runtime = nullptr;  // the application's runtime
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<platform::FrontmostAppService> frontmost;
  // hotkey::register_hotkey on the hotkey side's view of Core.
  RegisterHotkey register_hotkey;
  // Where tokens.json and the list caches live.
  std::filesystem::path config_dir;
  // None: settings changes stay on this device until the account sync exists.
  std::shared_ptr<SettingsPush> push;
  std::shared_ptr<Clock> clock;  // none: real time
};

// Builds the controller over Core's settings, gain cell, press state, pause item and
// application handle. Store the result in Core::dictation.
DictationHandle make_dictation_core(const DictationWiring& wiring);

}  // namespace dictation
}  // namespace quillor
