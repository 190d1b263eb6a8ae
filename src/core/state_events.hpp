#pragma once
// The dictation states that reach every window as "dictation://state", and the overlay window's
// visibility that follows them.
//
// Thread contract: emit_dictation_state and set_overlay_visible are called from many tasks at
// once and take no lock; the overlay window is touched only when its visibility changes.

#include <optional>
#include <string>
#include <string_view>

#include "core/dictation_controller.hpp"
#include "runtime/json.hpp"

namespace quillor::core {

inline constexpr std::string_view kStateEvent = "dictation://state";
inline constexpr std::string_view kTranscriptEvent = "dictation://transcript";
inline constexpr std::string_view kDeleteLastCommand = "stryk det";

enum class DictationState { idle, listening, transcribing, injected, command, error };

std::string_view to_text(DictationState state);

// The payload of "dictation://state". Only the members of the state are present: level with
// "listening", command with "command", message and retryable with "error".
struct DictationStateEvent {
  DictationState state = DictationState::idle;
  std::optional<float> level;
  std::optional<std::string> command;
  std::optional<std::string> message;
  std::optional<bool> retryable;

  static DictationStateEvent idle() { return {DictationState::idle, {}, {}, {}, {}}; }
  static DictationStateEvent listening(float level) {
    return {DictationState::listening, level, {}, {}, {}};
  }
  static DictationStateEvent transcribing() {
    return {DictationState::transcribing, {}, {}, {}, {}};
  }
  static DictationStateEvent injected() { return {DictationState::injected, {}, {}, {}, {}}; }
  static DictationStateEvent delete_last() {
    return {DictationState::command, {}, std::string(kDeleteLastCommand), {}, {}};
  }
  static DictationStateEvent error(std::string code, bool retryable) {
    return {DictationState::error, {}, {}, std::move(code), retryable};
  }
  friend bool operator==(const DictationStateEvent&, const DictationStateEvent&) = default;
};

// The compact JSON object with "state", "level", "command", "message", "retryable" in this order,
// absent members omitted. The level is the shortest decimal that reads back as the same 32-bit
// float (0 is written 0.0); a level that is not finite is written null.
OrderedJson to_json(const DictationStateEvent& event);

// Emits the event to every window, then shows or hides the overlay: "listening" shows it while a
// dictation runs, "idle" while a field-learning run is active, every other state always.
void emit_dictation_state(DictationController& core, const DictationStateEvent& event);

// Exchanges the overlay flag and, only when it changed, shows or hides the overlay window.
void set_overlay_visible(DictationController& core, bool visible);

}  // namespace quillor::core
