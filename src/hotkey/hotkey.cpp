/*
 * Turns presses and releases of the hotkey into tasks that start, stop or cancel dictation, and
 * registers the hotkey itself. In toggle mode a fresh press flips dictation and a release only
 * clears the held flag. Otherwise a long hold dictates until its release, a tap keeps the session
 * open for TAP_THRESHOLD, and a second press in that time latches it until the next press. The
 * handlers decide inside press_state().with and spawn the task afterwards; what they decide while
 * a start is still running waits in the state for after_start.
 */
#include "hotkey/hotkey.hpp"

#include <fmt/format.h>

#include <exception>

#include "hotkey/raw_hotkeys.hpp"
#include "hotkey/raw_trigger.hpp"
#include "runtime/log.hpp"

namespace quillor::hotkey {

namespace {

// Whether this starts or stops is settled when the task runs, not when the key goes down.
Task<void> toggle_task(HotkeyHostHandle core) {
  if (core->dictating()) {
    co_await core->stop_dictation();
  } else {
    co_await core->start_dictation();
  }
}

Task<void> stop_task(HotkeyHostHandle core) {
  co_await core->stop_dictation();
}

Task<void> cancel_task(HotkeyHostHandle core) {
  co_await core->cancel_dictation();
}

// Ends a tapped session unless a second press comes first. The number ties the timer to its own
// tap: if tap 4 is followed by a press, press_seq becomes 5 and tap_pending is cleared, so the
// timer of tap 4 stops nothing, even when a later tap has set tap_pending again.
Task<void> tap_release_timer(HotkeyHostHandle core, std::uint64_t seq) {
  co_await core->clock().sleep_for(TAP_THRESHOLD);
  const bool stop = core->press_state().with([&](HotkeyPressState& s) {
    if (s.tap_pending && s.press_seq == seq) {
      s.tap_pending = false;
      return true;
    }
    return false;
  });
  if (stop) co_await core->stop_dictation();
}

// What a start task leaves to do once start_dictation has returned.
enum class AfterStart { nothing, stop, tap_timer };

// Carries out, now that the session exists, what the gestures decided while it was starting.
void after_start(const HotkeyHostHandle& core) {
  std::uint64_t seq = 0;
  const AfterStart next = core->press_state().with([&](HotkeyPressState& s) {
    s.starting = false;
    // Both requests are cleared even when no session came of the start, so that neither acts on a
    // later one. A stop wins over a tap; the tap's timer waits its full TAP_THRESHOLD from here,
    // not from the release.
    const bool stop = std::exchange(s.stop_after_start, false);
    const auto tap = std::exchange(s.tap_after_start, std::nullopt);
    if (!core->dictating()) return AfterStart::nothing;  // no session came of it
    if (stop) return AfterStart::stop;
    if (tap) {
      seq = *tap;
      return AfterStart::tap_timer;
    }
    return AfterStart::nothing;
  });
  if (next == AfterStart::stop) core->spawn(stop_task(core));
  if (next == AfterStart::tap_timer) core->spawn(tap_release_timer(core, seq));
}

Task<void> start_task(HotkeyHostHandle core) {
  std::exception_ptr failure;
  try {
    co_await core->start_dictation();
  } catch (...) {
    failure = std::current_exception();
  }
  // Also after a failure or an abort, so the press handling never stays in "starting".
  after_start(core);
  if (failure) std::rethrow_exception(failure);
}

enum class Action { none, toggle, start, stop, tap_timer };

}  // namespace

void on_hotkey_pressed(const HotkeyHostHandle& core, bool toggle_mode) {
  const Action action = core->press_state().with([&](HotkeyPressState& s) {
    if (s.held) return Action::none;  // auto-repeat and duplicated events
    s.held = true;
    s.press_at = core->clock().now();
    if (toggle_mode) return Action::toggle;
    const bool dictating = core->dictating();
    if (!dictating && !s.starting) {
      s.latched = false;
      s.tap_pending = false;
      s.stop_after_start = false;
      s.tap_after_start.reset();
      // Set before the task is spawned, so that a release arriving before the session exists is
      // kept for after_start instead of being dropped as idle.
      s.starting = true;
      return Action::start;
    }
    if (s.tap_pending) {
      // Second press within the tap window: dictation goes on hands-free.
      s.press_seq += 1;
      s.latched = true;
      s.tap_pending = false;
      s.tap_after_start.reset();
      return Action::none;
    }
    if (s.latched) {
      s.latched = false;
      if (dictating) return Action::stop;
      s.stop_after_start = true;
      return Action::none;
    }
    // A session that is still finishing: nothing until it has ended.
    return Action::none;
  });
  switch (action) {
    case Action::toggle:
      core->spawn(toggle_task(core));
      break;
    case Action::start:
      core->spawn(start_task(core));
      break;
    case Action::stop:
      core->spawn(stop_task(core));
      break;
    default:
      break;
  }
}

void on_hotkey_released(const HotkeyHostHandle& core, bool toggle_mode) {
  std::uint64_t seq = 0;
  const Action action = core->press_state().with([&](HotkeyPressState& s) {
    s.held = false;
    if (toggle_mode || s.latched) return Action::none;
    const bool dictating = core->dictating();
    if (!dictating && !s.starting) return Action::none;
    const auto now = core->clock().now();
    // No press since start or since a reset counts as a long hold; a press "in the future" as 0.
    const bool tap = s.press_at && (*s.press_at >= now || now - *s.press_at < TAP_THRESHOLD);
    if (tap) {
      s.tap_pending = true;
      s.press_seq += 1;
      seq = s.press_seq;
      // While the session is still starting there is nothing to stop yet: a tap leaves its number
      // for after_start, a longer hold leaves a stop request.
      if (dictating) return Action::tap_timer;
      s.tap_after_start = seq;
      return Action::none;
    }
    if (dictating) return Action::stop;
    s.stop_after_start = true;
    return Action::none;
  });
  if (action == Action::tap_timer) core->spawn(tap_release_timer(core, seq));
  if (action == Action::stop) core->spawn(stop_task(core));
}

void spawn_cancel_task(const HotkeyHostHandle& core) {
  core->spawn(cancel_task(core));
}

// The mode is read anew for each event that passes the checks, so a changed setting applies from
// the next press or release.
void on_global_shortcut(const HotkeyHostHandle& core, const platform::Shortcut& shortcut,
                        platform::ShortcutState state) {
  if (!core) return;
  if (!core->registered_hotkey().holds(shortcut)) return;
  if (core->paused()) return;
  const bool toggle_mode = core->toggle_mode();
  if (state == platform::ShortcutState::pressed) {
    on_hotkey_pressed(core, toggle_mode);
  } else {
    on_hotkey_released(core, toggle_mode);
  }
}

Result<void> register_hotkey(const HotkeyHostHandle& core, std::string_view spec) {
  auto& shortcuts = core->global_shortcuts();
  if (auto trigger = parse_raw_trigger(spec)) {
    core->registered_hotkey().take(
        [&](const platform::Shortcut& old) { (void)shortcuts.unregister_shortcut(old); });
    core->raw_hotkeys().set_raw_target(core, *trigger);
    return Ok();
  }
  // The raw listener stops matching first, even when the text then turns out to be invalid.
  core->raw_hotkeys().set_raw_target(core, std::nullopt);
  auto shortcut = platform::parse_accelerator(spec);
  // Invalid text returns before the old accelerator is touched, so that one stays registered.
  if (!shortcut) {
    return Err(fmt::format("invalid hotkey '{}': {}", spec, shortcut.error().chain()));
  }
  core->registered_hotkey().take(
      [&](const platform::Shortcut& old) { (void)shortcuts.unregister_shortcut(old); });
  if (auto registered = shortcuts.register_shortcut(*shortcut); !registered) {
    return Err(fmt::format("registering hotkey '{}' failed: {}", spec, registered.error().chain()));
  }
  // Stored only after a successful registration, because on_global_shortcut ignores shortcuts that
  // are not held here.
  core->registered_hotkey().store(*shortcut);
  return Ok();
}

}  // namespace quillor::hotkey
