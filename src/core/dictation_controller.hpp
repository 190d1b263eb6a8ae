#pragma once
// The dictation controller's part of the shared state: the session slot, the session counter,
// the flags, the microphone-preview slot, and the ports through which the controller reaches
// capture, gateway, injection, window shell, sounds, account files, settings and hotkeys.
// One object per process, held by Core and by every controller task (shared_from_this).
//
// Lock order: preview_mutex is taken and released before session_slot; under session_slot only
// the settings read lock and the injection engine's live-text lock are taken; the hotkey press
// state after session_slot is released. Flags are read without a lock.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/dictation_ports.hpp"
#include "platform/frontmost/frontmost.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quillor::core {

inline constexpr std::string_view kLogTarget = "quillor_dictate_desktop::core";

inline constexpr std::chrono::milliseconds TRANSCRIPTION_TIMEOUT{15000};
inline constexpr std::chrono::milliseconds IDLE_DELAY_ERROR{1800};
inline constexpr std::chrono::milliseconds IDLE_DELAY_FINISHED{900};
inline constexpr std::chrono::milliseconds IDLE_DELAY_CLOSED{200};
inline constexpr std::chrono::milliseconds RELISTEN_DELAY{700};

enum class SessionPhase { Recording, Finishing };

// The one running session, in the slot.
struct DictationSession {
  Sender<StreamCommand> commands;
  TaskHandle forwarder;  // forward_audio; aborted when the session leaves the slot
  // Closes once the forwarder has passed on the capture's last frame (or has ended): the commit
  // waits for it, so that it never overtakes the end of the speech.
  Receiver<bool> forwarded;
  std::uint64_t id = 0;
  // Present while Recording; stop_dictation takes it out. Dropping the session stops it.
  std::unique_ptr<MicCapture> capture;
  SessionPhase phase = SessionPhase::Recording;
  // Set by cancel_dictation; the session's event task then drops late transcripts.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
};

struct DictationPorts {
  boost::asio::any_io_executor executor;  // where the controller's tasks run
  std::shared_ptr<Clock> clock;
  std::shared_ptr<CaptureStarter> capture;
  std::shared_ptr<StreamOpener> streams;
  std::shared_ptr<InjectionRunner> injection;
  std::shared_ptr<platform::FrontmostAppService> frontmost;
  std::shared_ptr<DictationShell> shell;
  std::shared_ptr<SoundPlayer> sounds;
  std::shared_ptr<AccountFiles> account;
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<HotkeyControl> hotkeys;
  // None: settings changes stay on this device (tests without an account service).
  std::shared_ptr<SettingsPush> push;
  // The microphone gain read by the audio callback on every block; set_settings writes it.
  std::shared_ptr<audio::GainCell> mic_gain;
  // Where set_settings writes settings.json.
  std::filesystem::path settings_path;
  // The gateway URL when QUILLOR_GATEWAY_URL is unset or blank.
  std::string default_gateway_url;
};

class DictationController : public std::enable_shared_from_this<DictationController> {
 public:
  explicit DictationController(DictationPorts services) : ports(std::move(services)) {}
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  const DictationPorts ports;

  AsyncMutex<std::optional<DictationSession>> session_slot;
  // Raised by every start attempt that gets past the slot check; its value is that attempt's id.
  std::atomic<std::uint64_t> session_epoch{0};
  std::atomic<bool> dictating{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> learning_active{false};
  // The visibility last given to the overlay window; changed only by exchange.
  std::atomic<bool> overlay_visible{false};

  std::mutex preview_mutex;
  std::unique_ptr<MicCapture> preview_capture;  // under preview_mutex
  std::uint64_t preview_id = 0;                 // of the last preview started, under preview_mutex

  // Orders the pause item's text changes, so the text always follows the flag.
  std::mutex pause_text_mutex;

  // Held for a whole settings change (read, replace, save), so that two changes side by side
  // cannot leave settings.json different from the settings in force.
  std::mutex settings_change_mutex;

  // Spawns a detached task (or one whose handle the caller keeps) on the controller's executor.
  template <class Work>
  TaskHandle spawn(Work&& work) {
    return Spawner::spawn(ports.executor, std::forward<Work>(work));
  }
  Clock& clock() const { return *ports.clock; }
};

using DictationHandle = std::shared_ptr<DictationController>;

}  // namespace quillor::core
