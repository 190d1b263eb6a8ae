/*
 * Runs at most one microphone preview, kept in preview_capture under preview_mutex: a start opens
 * the capture and spawns the task that forwards its levels, and both ways of ending it emit "idle"
 * only if a capture was really stopped and no dictation runs.
 */
#include "core/session.hpp"
#include "core/state_events.hpp"
#include "runtime/log.hpp"

namespace quillor::core {

std::optional<std::uint64_t> start_mic_preview(DictationController& core) {
  if (core.dictating.load()) return std::nullopt;
  // Held while the capture starts (up to its start time-out): a stop or a dictation start that
  // comes meanwhile waits for it.
  std::lock_guard lock(core.preview_mutex);
  if (core.preview_capture) return std::nullopt;
  auto [tx, rx] = make_queue<audio::AudioMessage>();
  CaptureRequest request;
  request.device = core.ports.settings->copy().mic_device_id;
  auto capture = core.ports.capture->start(request, std::move(tx));
  if (!capture) {
    log::warn(kLogTarget, "mic preview failed to start: {}", capture.error().chain());
    return std::nullopt;
  }
  core.preview_capture = std::move(*capture);
  core.spawn(forward_preview_levels(std::move(rx), core.shared_from_this()));
  return ++core.preview_id;
}

void stop_mic_preview(DictationController& core) {
  if (stop_preview_capture(core) && !core.dictating.load()) {
    emit_dictation_state(core, DictationStateEvent::idle());
  }
}

// If preview 1 was stopped and preview 2 has started since, a late call for 1 matches no running
// preview, so it stops nothing and emits nothing.
void end_mic_preview(DictationController& core, std::uint64_t preview) {
  if (stop_preview_capture(core, preview) && !core.dictating.load()) {
    emit_dictation_state(core, DictationStateEvent::idle());
  }
}

}  // namespace quillor::core
