#include "core/session.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/session_internal.hpp"
#include "core/state_events.hpp"
#include "injection/frontmost_app.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"

namespace quillor::core {
namespace {

std::string_view category_variant(injection::AppCategory category) {
  switch (category) {
    case injection::AppCategory::Ehr:
      return "Ehr";
    case injection::AppCategory::WordProcessor:
      return "WordProcessor";
    case injection::AppCategory::Email:
      return "Email";
    case injection::AppCategory::Chat:
      return "Chat";
    case injection::AppCategory::Browser:
      return "Browser";
    case injection::AppCategory::Other:
      return "Other";
  }
  return "Other";
}

Task<void> idle_after_delay(DictationHandle core, std::uint64_t id, Clock::duration delay) {
  co_await core->clock().sleep_for(delay);
  // Any newer start attempt that got past the slot check, or a running session, keeps the
  // display as it is.
  if (core->session_epoch.load() == id && !core->dictating.load()) {
    emit_dictation_state(*core, DictationStateEvent::idle());
  }
}

Task<void> session_watchdog(DictationHandle core, std::uint64_t id) {
  co_await core->clock().sleep_for(TRANSCRIPTION_TIMEOUT);
  bool overdue = false;
  {
    auto slot = co_await core->session_slot.lock();
    overdue = slot->has_value() && (*slot)->id == id && (*slot)->phase == SessionPhase::Finishing;
  }
  if (!overdue) co_return;
  log::warn(kLogTarget, "transcription timed out gen={}", id);
  emit_dictation_state(*core, DictationStateEvent::error("session_timeout", true));
  // The slot was released in between; finish_session checks the id again.
  co_await finish_session(core, id);
  schedule_idle(core, id, IDLE_DELAY_ERROR);
}

void spawn_watchdog(const DictationHandle& core, std::uint64_t id) {
  core->spawn(session_watchdog(core, id));
}

// What every way out of the slot does after the session was taken (and `dictating` cleared with
// the slot held): the gateway session is told to end, audio forwarding stops, and a capture
// still held is stopped when the session is dropped.
void end_taken_session(DictationController& core, DictationSession session) {
  session.commands.send(StreamCommand::End{});
  session.forwarder.abort();
  core.ports.hotkeys->session_ended();
}

}  // namespace

Task<bool> take_and_finish(DictationHandle core, std::uint64_t id,
                           std::optional<SessionPhase> only_in) {
  std::optional<DictationSession> session;
  {
    auto slot = co_await core->session_slot.lock();
    if (!slot->has_value() || (*slot)->id != id) co_return false;
    if (only_in && (*slot)->phase != *only_in) co_return false;
    session = std::move(*slot);
    slot->reset();
    core->dictating.store(false);
  }
  end_taken_session(*core, std::move(*session));
  co_return true;
}

Task<SlotView> look_at_slot(DictationHandle core, std::uint64_t id) {
  auto slot = co_await core->session_slot.lock();
  if (!slot->has_value() || (*slot)->id != id) co_return SlotView::other;
  co_return (*slot)->phase == SessionPhase::Recording ? SlotView::recording : SlotView::finishing;
}

namespace {

struct Started {
  std::uint64_t id = 0;
  injection::AppCategory category = injection::AppCategory::Other;
  bool sounds = false;
  std::string sound_theme;
};

// Everything of a start that happens with the slot held and nothing in it: the attempt's id, the
// frontmost application, the token, the capture, the gateway session and its two tasks. Answers
// none when the attempt failed (its error state is emitted and its "idle" scheduled).
std::optional<Started> begin_session(const DictationHandle& core,
                                     std::optional<DictationSession>& slot) {
  DictationController& d = *core;
  const std::uint64_t id = d.session_epoch.fetch_add(1) + 1;
  const Settings settings = d.ports.settings->copy();

  const injection::FrontmostApp app = injection::detect_frontmost_app(*d.ports.frontmost);

  auto token = d.ports.account->access_token();
  if (!token) {
    emit_dictation_state(d, DictationStateEvent::error("not_logged_in", false));
    schedule_idle(core, id, IDLE_DELAY_ERROR);
    return std::nullopt;
  }

  auto queue = make_queue<audio::AudioMessage>();
  CaptureRequest request;
  request.device = settings.mic_device_id;
  request.noise_suppression = settings.noise_suppression;
  request.gate = settings.mode == DictationMode::toggle;
  auto capture = d.ports.capture->start(request, std::move(queue.first));
  if (!capture) {
    log::warn(kLogTarget, "audio capture failed: {}", capture.error().chain());
    emit_dictation_state(d, DictationStateEvent::error("microphone_unavailable", false));
    schedule_idle(core, id, IDLE_DELAY_ERROR);
    return std::nullopt;
  }

  StreamConfig config;
  config.url = gateway_url(std::getenv("QUILLOR_GATEWAY_URL"), d.ports.default_gateway_url);
  config.token = std::move(*token);
  config.language = settings.language;
  config.mode = settings.mode;
  config.interim_results = settings.live_text;
  config.style = style_for_category(settings, app.category);
  config.app_category = std::string(injection::app_category_text(app.category));
  config.keyterms = select_keyterms(d.ports.account->wordlist().data);
  config.snippets = select_snippets(d.ports.account->snippets().data);

  StreamHandle stream = d.ports.streams->open(std::move(config));

  DictationSession session;
  session.id = id;
  session.capture = std::move(*capture);
  auto forwarded = make_queue<bool>();
  session.forwarded = std::move(forwarded.second);
  session.forwarder = d.spawn(forward_audio(std::move(queue.second), stream.commands, core, id,
                                            std::move(forwarded.first)));
  d.spawn(run_session_events(core, id, std::move(stream.events), app.name, settings.live_text,
                             session.cancelled));
  d.ports.injection->reset_live_text();
  session.commands = std::move(stream.commands);
  slot.emplace(std::move(session));
  // Under the slot, like every change of the flag, so that it never contradicts the slot: a
  // cancel or finish that gets the slot next clears it after this.
  d.dictating.store(true);
  return Started{id, app.category, settings.sounds, settings.sound_theme};
}

}  // namespace

Task<void> start_dictation(DictationHandle core) {
  DictationController& d = *core;
  if (d.paused.load()) co_return;
  // Before the slot check: a start while a session exists still ends the preview.
  stop_preview_capture(d);

  std::optional<Started> started;
  {
    auto slot = co_await d.session_slot.lock();
    if (slot->has_value()) co_return;
    started = begin_session(core, *slot);
  }
  if (!started) co_return;

  if (started->sounds) d.ports.sounds->play(Beep::Start, started->sound_theme);
  emit_dictation_state(d, DictationStateEvent::listening(0.0f));
  log::debug(kLogTarget, "dictation started gen={} category={}", started->id,
             category_variant(started->category));
}

Task<void> stop_dictation(DictationHandle core) {
  DictationController& d = *core;
  std::uint64_t id = 0;
  {
    auto slot = co_await d.session_slot.lock();
    if (!slot->has_value() || (*slot)->phase == SessionPhase::Finishing) co_return;
    DictationSession& session = **slot;
    // With the slot held, so a start or cancel meanwhile waits for the microphone to close.
    if (auto capture = std::move(session.capture)) capture->stop();
    // The capture's last frames may still sit in its channel; they belong before the commit.
    const auto drained = co_await session.forwarded.receive();
    (void)drained;
    // Shown before the commit goes out: the final it brings back can be injected and shown as
    // "injected" before this coroutine runs on, and must never be followed by "transcribing".
    emit_dictation_state(d, DictationStateEvent::transcribing());
    session.commands.send(StreamCommand::Commit{});
    session.phase = SessionPhase::Finishing;
    id = session.id;
  }
  const Settings settings = d.ports.settings->copy();
  if (settings.sounds) d.ports.sounds->play(Beep::Stop, settings.sound_theme);
  spawn_watchdog(core, id);
}

Task<void> toggle_dictation(DictationHandle core) {
  if (core->dictating.load()) {
    co_await stop_dictation(core);
  } else {
    co_await start_dictation(core);
  }
}

Task<void> cancel_dictation(DictationHandle core) {
  DictationController& d = *core;
  std::optional<DictationSession> session;
  {
    auto slot = co_await d.session_slot.lock();
    session = std::move(*slot);
    slot->reset();
    if (session) core->dictating.store(false);
  }
  if (!session) co_return;
  // Transcripts that reach the event task from now on belong to a dictation the user threw away.
  session->cancelled->store(true);
  session->commands.send(StreamCommand::Cancel{});
  // Everything but the capture: it is stopped after "idle", when the session is dropped.
  std::unique_ptr<MicCapture> capture = std::move(session->capture);
  end_taken_session(d, std::move(*session));
  session.reset();
  emit_dictation_state(d, DictationStateEvent::idle());
  capture.reset();
}

Task<bool> finish_session(DictationHandle core, std::uint64_t id) {
  const std::optional<SessionPhase> any_phase;
  const bool finished = co_await take_and_finish(core, id, any_phase);
  co_return finished;
}

Task<bool> is_current_recording(DictationHandle core, std::uint64_t id) {
  const SlotView where = co_await look_at_slot(core, id);
  co_return where == SlotView::recording;
}

void schedule_idle(const DictationHandle& core, std::uint64_t id, Clock::duration delay) {
  core->spawn(idle_after_delay(core, id, delay));
}

bool stop_preview_capture(DictationController& core, std::optional<std::uint64_t> only) {
  std::lock_guard lock(core.preview_mutex);
  if (only && core.preview_id != *only) return false;
  std::unique_ptr<MicCapture> capture = std::move(core.preview_capture);
  if (!capture) return false;
  capture->stop();
  return true;
}

std::string gateway_url(const char* env_value, std::string_view builtin) {
  if (env_value != nullptr) {
    const std::string_view value(env_value);
    if (is_valid_utf8(value) && !is_blank(value)) return std::string(value);
  }
  return std::string(builtin);
}

std::vector<std::string> select_keyterms(const std::vector<auth::WordlistEntry>& wordlist) {
  std::vector<const auth::WordlistEntry*> order;
  order.reserve(wordlist.size());
  for (const auto& entry : wordlist) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->weight > b->weight; });
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < order.size() && i < MAX_KEYTERMS; ++i) {
    terms.push_back(order[i]->term);
  }
  return terms;
}

std::map<std::string, std::string> select_snippets(const std::vector<auth::Snippet>& snippets) {
  std::map<std::string, std::string> out;
  std::size_t taken = 0;
  for (const auto& snippet : snippets) {
    if (taken == MAX_SNIPPETS) break;
    if (is_blank(snippet.trigger)) continue;
    out.insert_or_assign(snippet.trigger, snippet.expansion);
    ++taken;
  }
  return out;
}

DictationStyle style_for_category(const Settings& settings, injection::AppCategory category) {
  auto it = settings.style_per_category.find(std::string(injection::app_category_text(category)));
  return it != settings.style_per_category.end() ? it->second : settings.style;
}

}  // namespace quillor::core
