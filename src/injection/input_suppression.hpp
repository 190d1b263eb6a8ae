#pragma once
// Process-wide values through which text injection tells the raw key listener to ignore the key
// events it synthesises: while a guard is open (INJECTIONS_IN_FLIGHT > 0) and until the process
// clock reaches SUPPRESS_INPUT_UNTIL, chord detection and hotkey capture are skipped.
//
// On X11 the synthetic events come from the XTEST keyboard device. Besides the typed keys they
// include releases and re-presses of modifiers the user holds (the keyboard service lifts them
// so typed letters do not become shortcuts), all sent while a guard is open: a listener that
// follows a modifier trigger's state should not take XTEST modifier changes for the user's
// while injection_quiet() is false.
//
// Header-only so the raw listener needs no link dependency on the injection library.
// Thread contract: every function here may be called from any thread at any time.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillor::injection {

// How long after an injection ends its synthetic key events are still ignored.
inline constexpr std::chrono::milliseconds INJECTION_INPUT_QUIET{150};

// Injection guards that have begun and not yet ended.
inline std::atomic<std::uint64_t> INJECTIONS_IN_FLIGHT{0};
// Process-clock milliseconds before which input counts as synthetic. Only ever raised.
inline std::atomic<std::uint64_t> SUPPRESS_INPUT_UNTIL{0};

// The process clock's start instant, taken once by whichever reader needs it first.
inline std::chrono::steady_clock::time_point process_clock_start() {
  static const std::chrono::steady_clock::time_point PROCESS_CLOCK_START =
      std::chrono::steady_clock::now();
  return PROCESS_CLOCK_START;
}

// Whole milliseconds of `now` since the process clock's start; earlier instants read 0.
inline std::uint64_t process_clock_millis_at(std::chrono::steady_clock::time_point now) {
  const auto start = process_clock_start();
  if (now <= start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

inline std::uint64_t process_clock_millis() {
  return process_clock_millis_at(std::chrono::steady_clock::now());
}

// Raises SUPPRESS_INPUT_UNTIL to `deadline_ms` unless it is already later.
inline void raise_suppress_input_until(std::uint64_t deadline_ms) {
  std::uint64_t current = SUPPRESS_INPUT_UNTIL.load();
  while (current < deadline_ms &&
         !SUPPRESS_INPUT_UNTIL.compare_exchange_weak(current, deadline_ms)) {
  }
}

// True when no injection is running and its quiet period has passed: the raw listener's test.
inline bool injection_quiet() {
  return INJECTIONS_IN_FLIGHT.load() == 0 && process_clock_millis() >= SUPPRESS_INPUT_UNTIL.load();
}

inline void begin_injection_guard() {
  INJECTIONS_IN_FLIGHT.fetch_add(1);
}

// Ends a guard as if the process clock read `now_ms`: the quiet deadline is raised before the
// count goes down, so the listener never sees a moment with neither in force.
inline void end_injection_guard_at(std::uint64_t now_ms) {
  raise_suppress_input_until(now_ms + static_cast<std::uint64_t>(INJECTION_INPUT_QUIET.count()));
  INJECTIONS_IN_FLIGHT.fetch_sub(1);
}

inline void end_injection_guard() {
  end_injection_guard_at(process_clock_millis());
}

// Scoped guard: begins on construction, ends on every way out, unwinding included.
class InjectionGuard {
 public:
  InjectionGuard() { begin_injection_guard(); }
  ~InjectionGuard() { end_injection_guard(); }
  InjectionGuard(const InjectionGuard&) = delete;
  InjectionGuard& operator=(const InjectionGuard&) = delete;
};

}  // namespace quillor::injection
