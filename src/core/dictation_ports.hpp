#pragma once
// What the dictation controller needs of the rest of the program, as small interfaces. The
// program fills them with adapters over the real services (app/wiring/dictation_adapters.hpp); the
// tests with fakes, so that the whole controller runs in virtual time.
//
// Thread contract: every port may be called from any runtime worker (and the blocking pool,
// where the microphone preview starts), by several callers at once.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_message.hpp"
#include "auth/cache.hpp"
#include "injection/injection.hpp"
#include "runtime/json.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "settings/settings.hpp"
#include "stream/stream_types.hpp"

namespace quillor::core {

// A running microphone capture. stop() ends it and waits for its thread; destroying it does the
// same.
class MicCapture {
 public:
  virtual ~MicCapture() = default;
  virtual void stop() = 0;
};

struct CaptureRequest {
  std::optional<std::string> device;  // none: the system default input
  bool noise_suppression = false;
  bool gate = false;
  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

// Starts a capture with the shared microphone gain; blocks until the microphone runs or the
// start fails (up to the capture's start time-out).
class CaptureStarter {
 public:
  virtual ~CaptureStarter() = default;
  virtual Result<std::unique_ptr<MicCapture>> start(const CaptureRequest& request,
                                                    Sender<audio::AudioMessage> sink) = 0;
};

// Opens one gateway session; cannot fail (failures arrive as events, Closed last).
class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  virtual StreamHandle open(StreamConfig config) = 0;
};

// What an injection task gave: its own result, or none when the task ended without one (it
// panicked or was cancelled), with the reason in `failure`.
template <class T>
struct InjectionRun {
  std::optional<Result<T>> result;
  std::string failure;
};

// The injection engine's operations as tasks on the blocking-work pool; the awaiting coroutine
// resumes on its own executor when the injection has ended.
class InjectionRunner {
 public:
  virtual ~InjectionRunner() = default;
  virtual boost::asio::awaitable<InjectionRun<injection::FinalOutcome>> apply_final_text(
      std::string app, std::string text, injection::FinalAction action) = 0;
  virtual boost::asio::awaitable<InjectionRun<void>> type_live_partial(std::string app,
                                                                       std::string text) = 0;
  // Live typing of a new session starts from nothing. Synchronous, under the engine's lock.
  virtual void reset_live_text() = 0;
};

// The window shell as the controller uses it.
class DictationShell {
 public:
  virtual ~DictationShell() = default;
  // An event to every window; a failure is dropped.
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  // Shows or hides the window "overlay" (on the main thread, in call order); nothing when the
  // window does not exist; a failure is dropped.
  virtual void show_overlay(bool visible) = 0;
  // Changes the text of the tray's pause item and waits until the main thread has done it; ok
  // when there is no item yet.
  virtual Result<void> set_pause_item_text(const std::string& text) = 0;
  // The launch-at-login plug-in's enable or disable operation.
  virtual Result<void> set_autostart(bool enabled) = 0;
};

enum class Beep { Start, Stop };

// Plays a start or stop sound of the named sound theme on a thread of its own; never waits.
class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  virtual void play(Beep beep, std::string_view sound_theme) = 0;
};

// The account's files that a dictation start reads: the access token and the two list caches.
class AccountFiles {
 public:
  virtual ~AccountFiles() = default;
  virtual std::optional<std::string> access_token() = 0;
  virtual auth::Versioned<auth::WordlistEntry> wordlist() = 0;
  virtual auth::Versioned<auth::Snippet> snippets() = 0;
};

// The settings record of the shared state, behind its read-write lock.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual Settings copy() const = 0;
  virtual void replace(Settings settings) = 0;
  // Changes the record in place under the exclusive lock.
  virtual void update(const std::function<void(Settings&)>& change) = 0;
};

// The hotkey side: registration of a hotkey text and the press handling's record.
class HotkeyControl {
 public:
  virtual ~HotkeyControl() = default;
  virtual Result<void> register_hotkey(std::string_view spec) = 0;
  // A session ended or was cancelled: latched and tap_pending are cleared.
  virtual void session_ended() = 0;
  // Forgets the keys' state and defuses a waiting tap timer.
  virtual void reset_press_state() = 0;
};

// Starts the push of the settings to the account service as a task it never waits for.
class SettingsPush {
 public:
  virtual ~SettingsPush() = default;
  virtual void spawn_push() = 0;
};

}  // namespace quillor::core
