/*
 * Turns a dictation state into its JSON event, emits it through the shell and then derives the
 * overlay's visibility from the state and two flags of the controller. The visibility passes
 * through one exchanged flag, so a run of events with the same outcome does not touch the window
 * again.
 */
#include "core/state_events.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillor::core {

std::string_view to_text(DictationState state) {
  switch (state) {
    case DictationState::idle:
      return "idle";
    case DictationState::listening:
      return "listening";
    case DictationState::transcribing:
      return "transcribing";
    case DictationState::injected:
      return "injected";
    case DictationState::command:
      return "command";
    case DictationState::error:
      return "error";
  }
  return "idle";
}

namespace {

// JSON numbers are doubles: the float's shortest decimal, read back as a double, is written by
// the JSON writer as that same shortest decimal (and 0 as 0.0).
OrderedJson level_json(float level) {
  if (!std::isfinite(level)) return OrderedJson(nullptr);
  char buf[32];
  // Converting the float 0.1 directly to double would print as 0.10000000149011612; to_chars gives
  // "0.1", which strtod reads as the double nearest 0.1. The terminator is added by hand because
  // to_chars writes none.
  const auto done = std::to_chars(buf, buf + sizeof buf, level);
  *done.ptr = '\0';
  return OrderedJson(std::strtod(buf, nullptr));
}

}  // namespace

OrderedJson to_json(const DictationStateEvent& event) {
  OrderedJson out = OrderedJson::object();
  out["state"] = to_text(event.state);
  if (event.level) out["level"] = level_json(*event.level);
  if (event.command) out["command"] = *event.command;
  if (event.message) out["message"] = *event.message;
  if (event.retryable) out["retryable"] = *event.retryable;
  return out;
}

void emit_dictation_state(DictationController& core, const DictationStateEvent& event) {
  core.ports.shell->emit(kStateEvent, to_json(event));
  bool visible = true;
  if (event.state == DictationState::listening) visible = core.dictating.load();
  if (event.state == DictationState::idle) visible = core.learning_active.load();
  set_overlay_visible(core, visible);
}

void set_overlay_visible(DictationController& core, bool visible) {
  // exchange answers the former value, so when several tasks set the same new value at once, just
  // one of them goes on to the shell.
  if (core.overlay_visible.exchange(visible) == visible) return;
  core.ports.shell->show_overlay(visible);
}

}  // namespace quillor::core
