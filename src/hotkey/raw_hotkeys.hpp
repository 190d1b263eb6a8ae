#pragma once
// The raw key and mouse-button listener and the hotkey capture. It watches every key and extra
// mouse button of the display on its own thread and connection:
// - presses and releases of the raw trigger go to on_hotkey_pressed/on_hotkey_released; another
//   key pressed while the trigger is held (a chord) cancels a running dictation;
// - while a capture is armed, the first qualifying key or button becomes "hotkey://captured".
// Keys typed by our own injection engine are recognised by its quiet period and are never chords
// or captures. On X11 modifier keys arrive as their own press and release, so a trigger on one
// modifier key is not confused by the same modifier's other key.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "hotkey/hotkey_host.hpp"
#include "hotkey/raw_trigger.hpp"
#include "platform/rawinput/raw_input.hpp"
#include "runtime/thread.hpp"

namespace quillor::hotkey {

inline constexpr std::string_view kRawLogTarget = "quillor_dictate_desktop::hotkey::raw";
inline constexpr std::string_view kRawPlatformLogTarget =
    "quillor_dictate_desktop::hotkey::raw::platform";
inline constexpr std::string_view kHotkeyCapturedEvent = "hotkey://captured";
// "raw-hotkey-listener" shortened to the 15 characters a Linux thread name may have.
inline constexpr std::string_view kRawListenerThreadName = "raw-hotkey-lsnr";
inline constexpr std::chrono::milliseconds LISTENER_RETRY_DELAY{5000};

// The injection engine's quiet period as the listener reads it (lock-free, any thread).
class InjectionQuiet {
 public:
  virtual ~InjectionQuiet() = default;
  // INJECTIONS_IN_FLIGHT.
  virtual std::uint64_t injections_in_flight() const = 0;
  // The process clock reads less than SUPPRESS_INPUT_UNTIL.
  virtual bool input_suppressed() const = 0;
};

class RawHotkeys {
 public:
  struct Options {
    platform::RawInputOpener open;
    std::shared_ptr<const InjectionQuiet> quiet;
    std::chrono::milliseconds retry_delay = LISTENER_RETRY_DELAY;
  };

  explicit RawHotkeys(Options options);
  // Stops and joins the listener thread (tests; the process-wide instance is never destroyed).
  ~RawHotkeys();
  RawHotkeys(const RawHotkeys&) = delete;
  RawHotkeys& operator=(const RawHotkeys&) = delete;

  // The process-wide listener: X input from DISPLAY and the injection engine's quiet period.
  static RawHotkeys& process();

  // The trigger to watch, or none. Replacing the target forgets the old trigger's state.
  void set_raw_target(const HotkeyHostHandle& core, std::optional<RawTrigger> trigger);
  std::optional<RawTrigger> current_raw_target() const;
  // Starts the listener thread once; later calls do nothing.
  void start_listener();

  // Arms a capture for `core`'s windows, replacing an armed one's handle.
  void start_capture(const HotkeyHostHandle& core);
  void cancel_capture();
  bool capture_armed() const { return armed_.load(); }

  // The event callback, on the listener thread. Public for tests of its decisions.
  void on_raw_input_event(const platform::RawInputEvent& event);

 private:
  struct Target {
    HotkeyHostHandle core;
    RawTrigger trigger;
    bool pressed = false;
    bool chord_cancelled = false;
  };

  void key_down(std::uint16_t code);
  void unmapped_key_down();
  void key_up(std::uint16_t code);
  void modifier_changed(std::uint16_t code, bool down, bool from_xtest);
  void button_down(std::uint16_t button);
  void button_up(std::uint16_t button);
  void chord_check();
  void trigger_event(bool pressed);
  bool injection_quiet() const;
  // `candidate` none: Escape, which cancels the capture.
  void capture_step(const std::optional<RawTrigger>& candidate);
  void run_listener();

  Options options_;

  mutable std::mutex target_mutex_;
  std::optional<Target> target_;

  std::atomic<bool> armed_{false};
  std::mutex slot_mutex_;
  HotkeyHostHandle slot_;

  std::once_flag started_;
  std::mutex run_mutex_;
  std::condition_variable run_cv_;
  bool stopping_ = false;
  std::unique_ptr<platform::RawInputSource> source_;  // the open connection, for stop
  Thread thread_;
};

}  // namespace quillor::hotkey
