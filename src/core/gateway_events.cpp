#include <algorithm>
#include <cctype>

#include "core/session.hpp"
#include "core/session_internal.hpp"
#include "core/state_events.hpp"
#include "runtime/ascii.hpp"
#include "runtime/log.hpp"

// g++ 12 miscompiles some coroutine forms (awaitables in conditions and switch cases, tasks
// spawned from inside a nested coroutine): every co_await here is a statement of its own, and
// tasks are spawned from plain functions.

namespace quillor::core {
namespace {

Task<void> relisten_after_injection(DictationHandle core, std::uint64_t id) {
  co_await core->clock().sleep_for(RELISTEN_DELAY);
  const bool recording = co_await is_current_recording(core, id);
  if (recording) emit_dictation_state(*core, DictationStateEvent::listening(0.0f));
}

void spawn_relisten(const DictationHandle& core, std::uint64_t id) {
  core->spawn(relisten_after_injection(core, id));
}

// A state shown for a session that has already left the slot would stay on the overlay for good:
// nobody else schedules its "idle" any more.
Task<void> idle_unless_in_slot(DictationHandle core, std::uint64_t id, Clock::duration delay) {
  const SlotView where = co_await look_at_slot(core, id);
  if (where == SlotView::other) schedule_idle(core, id, delay);
}

Task<void> handle_final(DictationHandle core, std::uint64_t id, const std::string& app,
                        StreamEvent::Final final) {
  DictationController& d = *core;
  const auto action =
      final.delete_last ? injection::FinalAction::DeleteLast : injection::FinalAction::Write;
  auto run = co_await d.ports.injection->apply_final_text(app, std::move(final.text), action);
  if (!run.result) {
    log::warn(kLogTarget, "injection task failed: {}", run.failure);
    emit_dictation_state(d, DictationStateEvent::error("injection_failed", false));
  } else if (!run.result->ok()) {
    log::warn(kLogTarget, "injection failed: {}", run.result->error().chain());
    emit_dictation_state(d, DictationStateEvent::error("injection_failed", false));
  } else if (run.result->value().kind == injection::FinalOutcome::Kind::Written) {
    emit_dictation_state(d, DictationStateEvent::injected());
  } else {
    emit_dictation_state(d, DictationStateEvent::delete_last());
  }

  const SlotView where = co_await look_at_slot(core, id);
  if (where == SlotView::finishing) {
    co_await finish_session(core, id);
    schedule_idle(core, id, IDLE_DELAY_FINISHED);
  } else if (where == SlotView::recording) {
    spawn_relisten(core, id);
  } else {
    // Timed out or finished earlier: the text was still written, and "idle" follows as after
    // any final (a newer session suppresses it).
    schedule_idle(core, id, IDLE_DELAY_FINISHED);
  }
}

// A capture that failed while the session records ends the session; a session that has
// committed its audio already waits for its final transcript as usual.
Task<void> end_after_capture_failure(DictationHandle core, std::uint64_t id) {
  const std::optional<SessionPhase> only_in = SessionPhase::Recording;
  const bool ended = co_await take_and_finish(core, id, only_in);
  if (!ended) co_return;
  emit_dictation_state(*core, DictationStateEvent::error("microphone_unavailable", false));
  schedule_idle(core, id, IDLE_DELAY_ERROR);
}

void spawn_end_after_capture_failure(const DictationHandle& core, std::uint64_t id) {
  core->spawn(end_after_capture_failure(core, id));
}

}  // namespace

Task<void> run_session_events(DictationHandle core, std::uint64_t id, Receiver<StreamEvent> events,
                              std::string app, bool live_text,
                              std::shared_ptr<std::atomic<bool>> cancelled) {
  DictationController& d = *core;
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;  // the queue ended without Closed

    if (event->is<StreamEvent::Ready>()) {
      const bool recording = co_await is_current_recording(core, id);
      if (recording) emit_dictation_state(d, DictationStateEvent::listening(0.0f));
    } else if (event->is<StreamEvent::Reconnecting>()) {
      emit_dictation_state(d, DictationStateEvent::error("reconnecting", true));
      co_await idle_unless_in_slot(core, id, IDLE_DELAY_ERROR);
    } else if (auto* partial = std::get_if<StreamEvent::Partial>(&event->value)) {
      if (cancelled->load()) continue;
      if (live_text) {
        auto run = co_await d.ports.injection->type_live_partial(app, std::move(partial->text));
        if (!run.result || !run.result->ok()) {
          emit_dictation_state(d, DictationStateEvent::error("injection_failed", true));
          co_await idle_unless_in_slot(core, id, IDLE_DELAY_ERROR);
        }
      } else {
        OrderedJson payload = OrderedJson::object();
        payload["partial"] = std::move(partial->text);
        d.ports.shell->emit(kTranscriptEvent, payload);
      }
    } else if (auto* final = std::get_if<StreamEvent::Final>(&event->value)) {
      // A cancelled dictation writes nothing into whatever application has the focus now.
      if (cancelled->load()) continue;
      co_await handle_final(core, id, app, std::move(*final));
    } else if (auto* error = std::get_if<StreamEvent::Error>(&event->value)) {
      emit_dictation_state(
          d, DictationStateEvent::error(ascii_lowered(error->code), error->retryable));
      if (!error->retryable) {
        co_await finish_session(core, id);
        schedule_idle(core, id, IDLE_DELAY_ERROR);
      } else {
        co_await idle_unless_in_slot(core, id, IDLE_DELAY_ERROR);
      }
    } else if (event->is<StreamEvent::Closed>()) {
      const bool finished = co_await finish_session(core, id);
      if (finished) schedule_idle(core, id, IDLE_DELAY_CLOSED);
      co_return;
    }
  }
}

Task<void> forward_audio(Receiver<audio::AudioMessage> audio, Sender<StreamCommand> commands,
                         DictationHandle core, std::uint64_t id, Sender<bool> forwarded) {
  for (;;) {
    auto message = co_await audio.receive();
    if (!message) break;
    if (auto* frame = std::get_if<audio::AudioMessage::Frame>(&message->item)) {
      commands.send(StreamCommand::Audio{AudioBlock(frame->samples.begin(), frame->samples.end())});
    } else if (auto* level = std::get_if<audio::AudioMessage::Level>(&message->item)) {
      if (core->dictating.load()) {
        emit_dictation_state(*core, DictationStateEvent::listening(level->value));
      }
    } else if (auto* failed = std::get_if<audio::AudioMessage::Failed>(&message->item)) {
      log::warn(kLogTarget, "audio capture failed: {}", failed->message);
      // Its own task: finishing the session aborts this one.
      spawn_end_after_capture_failure(core, id);
      break;
    }
  }
  commands.release();
  forwarded.release();
}

Task<void> forward_preview_levels(Receiver<audio::AudioMessage> audio, DictationHandle core) {
  for (;;) {
    auto message = co_await audio.receive();
    if (!message) co_return;
    if (auto* level = std::get_if<audio::AudioMessage::Level>(&message->item)) {
      if (!core->dictating.load()) {
        emit_dictation_state(*core, DictationStateEvent::listening(level->value));
      }
    }
  }
}

}  // namespace quillor::core
