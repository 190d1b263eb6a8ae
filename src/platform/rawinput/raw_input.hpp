#pragma once
// System-wide key and mouse-button events as the hotkey listener sees them, independent of the
// window system. Key codes use the stored numbering of the hotkey setting (F5 96, right Control
// 62, right Alt 61, Escape 53); buttons count 0 left, 1 right, 2 middle, 3 and up the extra ones.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/result.hpp"

namespace quillor::platform {

enum class RawInputKind { key_down, key_up, button_down, button_up };

struct RawInputEvent {
  RawInputKind kind = RawInputKind::key_down;
  // Key events: the key code, or none for a key that has no code in that numbering.
  std::optional<std::uint16_t> key;
  // Button events: the button number.
  std::uint16_t button = 0;
  // The event came from an XTest device (synthetic input: automation, tests, our own typing).
  bool from_xtest = false;

  static RawInputEvent key_down(std::optional<std::uint16_t> code) {
    return {RawInputKind::key_down, code, 0};
  }
  static RawInputEvent key_up(std::optional<std::uint16_t> code) {
    return {RawInputKind::key_up, code, 0};
  }
  static RawInputEvent button_down(std::uint16_t b) { return {RawInputKind::button_down, {}, b}; }
  static RawInputEvent button_up(std::uint16_t b) { return {RawInputKind::button_up, {}, b}; }
};

// One open connection to the system's input events. Observes only: events still reach the
// applications they are meant for.
class RawInputSource {
 public:
  using Callback = std::function<void(const RawInputEvent&)>;
  virtual ~RawInputSource() = default;
  // Delivers every event to `callback` on the calling thread until stop() (ok) or until the
  // connection is lost (error).
  virtual Result<void> run(const Callback& callback) = 0;
  // Makes run() return soon; callable from any thread, also before run().
  virtual void stop() = 0;
};

using RawInputOpener = std::function<Result<std::unique_ptr<RawInputSource>>()>;

// XInput2 raw key and button events of every master device (XTest's included) on a connection of
// its own. `display_name` empty: DISPLAY.
Result<std::unique_ptr<RawInputSource>> open_x11_raw_input(const std::string& display_name = {});

}  // namespace quillor::platform
