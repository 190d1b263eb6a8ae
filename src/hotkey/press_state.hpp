#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/grabs/accelerator.hpp"

namespace quillor::hotkey {

// A hold shorter than this is a tap; also the wait of the tap-release timer.
inline constexpr std::chrono::milliseconds TAP_THRESHOLD{400};

// The press handling's record, held by the shared state behind HotkeyPressCell's mutex.
struct HotkeyPressState {
  using time_point = std::chrono::steady_clock::time_point;

  std::optional<time_point> press_at;  // time of the last accepted press
  std::uint64_t press_seq = 0;         // bumped on every tap, latch and reset
  bool held = false;                   // the hotkey is down
  bool latched = false;                // push-to-talk latched hands-free after a double tap
  bool tap_pending = false;            // a short tap waits for its tap-release timer

  // A start task is running: the session does not exist yet, the microphone may be opening.
  // A stop or tap timer decided meanwhile waits for the start to complete, so that a short press
  // never leaves the microphone streaming.
  bool starting = false;
  bool stop_after_start = false;
  std::optional<std::uint64_t> tap_after_start;  // the seq of a deferred tap-release timer
};

// The mutex-guarded record. Every writer holds the lock only for a few assignments.
class HotkeyPressCell {
 public:
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(state_);
  }
  HotkeyPressState snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // The controller, when a session ends or is cancelled.
  void session_ended() {
    std::lock_guard lock(mutex_);
    state_.latched = false;
    state_.tap_pending = false;
  }
  // A settings change that matters to dictation, and the resume from pause: forgets the keys'
  // state (a release dropped while paused would otherwise leave `held` set and swallow the next
  // press) and defuses a waiting tap timer. A running start task keeps its bookkeeping.
  void reset() {
    std::lock_guard lock(mutex_);
    state_.press_at.reset();
    state_.held = false;
    state_.latched = false;
    state_.tap_pending = false;
    state_.stop_after_start = false;
    state_.tap_after_start.reset();
    state_.press_seq += 1;
  }

 private:
  mutable std::mutex mutex_;
  HotkeyPressState state_;
};

// The accelerator currently registered with the global-shortcut service, or none.
class RegisteredHotkey {
 public:
  std::optional<platform::Shortcut> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool holds(const platform::Shortcut& shortcut) const {
    std::lock_guard lock(mutex_);
    return value_ && *value_ == shortcut;
  }
  void store(const platform::Shortcut& shortcut) {
    std::lock_guard lock(mutex_);
    value_ = shortcut;
  }
  // Takes the value out and hands it to `f` with the lock still held.
  template <class F>
  void take(F&& f) {
    std::lock_guard lock(mutex_);
    auto old = value_;
    value_.reset();
    if (old) f(*old);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<platform::Shortcut> value_;
};

}  // namespace quillor::hotkey
