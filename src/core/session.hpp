#pragma once
// The life of a dictation session: start, stop, cancel, finish, the transcription watchdog and
// the delayed return to "idle"; the gateway session's events, the audio forwarding and the
// microphone preview; the settings change command; pause and launch at login.
//
// Thread contract: the Task operations run on the controller's executor, several at once; the
// session slot serialises them. The synchronous operations run on their caller's thread (the
// command dispatcher's runtime worker) and may block it for a capture start or stop.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dictation_controller.hpp"
#include "injection/app_category.hpp"
#include "runtime/json.hpp"

namespace quillor::core {

inline constexpr std::string_view kPauseItemText = "Pausa diktering";
inline constexpr std::string_view kResumeItemText = "Återuppta diktering";

// --- session lifecycle ---------------------------------------------------------------------

// Starts a session unless paused or one exists (a running microphone preview stops either way).
Task<void> start_dictation(DictationHandle core);
// Ends speaking of a Recording session: capture stopped, Commit, "transcribing", watchdog.
Task<void> stop_dictation(DictationHandle core);
// stop when dictating, else start.
Task<void> toggle_dictation(DictationHandle core);
// Removes any session at once and emits "idle"; its late transcripts are dropped.
Task<void> cancel_dictation(DictationHandle core);
// Removes the session with this id; answers whether it was in the slot. Emits nothing.
Task<bool> finish_session(DictationHandle core, std::uint64_t id);
// Whether the slot holds the session with this id in phase Recording.
Task<bool> is_current_recording(DictationHandle core, std::uint64_t id);
// Emits "idle" after the delay unless a newer start attempt got past the slot check or a
// session runs then. Returns at once.
void schedule_idle(const DictationHandle& core, std::uint64_t id, Clock::duration delay);
// Stops the microphone preview (with `only`, just when it is that preview, not one started
// since); answers whether it stopped one. Synchronous.
bool stop_preview_capture(DictationController& core,
                          std::optional<std::uint64_t> only = std::nullopt);

// --- the session's tasks -------------------------------------------------------------------

// Reads the gateway session's events in order until Closed or the queue's end.
Task<void> run_session_events(DictationHandle core, std::uint64_t id, Receiver<StreamEvent> events,
                              std::string app, bool live_text,
                              std::shared_ptr<std::atomic<bool>> cancelled);
// Frames to the gateway session, levels to the state display, a capture failure ends the session.
// Releases `forwarded` when it ends.
Task<void> forward_audio(Receiver<audio::AudioMessage> audio, Sender<StreamCommand> commands,
                         DictationHandle core, std::uint64_t id, Sender<bool> forwarded);
// Levels of the microphone preview to the state display while no dictation runs.
Task<void> forward_preview_levels(Receiver<audio::AudioMessage> audio, DictationHandle core);

// --- microphone preview commands (any thread; a start waits for the capture) ----------------

// Answers the id of the preview it started; none when it started nothing (a dictation runs, a
// preview runs already, the capture failed).
std::optional<std::uint64_t> start_mic_preview(DictationController& core);
void stop_mic_preview(DictationController& core);
// Stops the preview `preview` when it still runs (not one started since), as stop_mic_preview.
void end_mic_preview(DictationController& core, std::uint64_t preview);

// --- settings change command (dispatcher thread) -------------------------------------------

// Reads `settings` as a whole settings record (absent members take their defaults), makes it the
// record in force, saves it and brings the running system in line. Answers the record held then
// as compact JSON; an argument that does not read is the error (nothing changed). `settings` is
// an already parsed value, so a key the page repeated holds its later member.
Result<std::string> set_settings(DictationController& core, const OrderedJson& settings);

// Brings the running system in line with `next`, which has just replaced `old` as the record in
// force and been saved: the capture's gain; the hotkey (the old one put back, in the record and
// the file too, when the new one does not register); launch at login when it changed; and a fresh
// press state with no dictation running when the hotkey, mode, live text or microphone changed.
// set_settings calls it with settings_change_mutex held; a settings pull does not (it only
// switches launch at login), so no pull disturbs a dictation.
void apply_settings_change(DictationController& core, const Settings& old, const Settings& next);

// --- pause and launch at login -------------------------------------------------------------

Task<void> toggle_pause(DictationHandle core);
void apply_autostart(DictationController& core, bool enabled);

// --- what a start sends to the gateway -----------------------------------------------------

// QUILLOR_GATEWAY_URL's value when it is valid UTF-8 and not blank (taken untrimmed), else the
// built-in URL.
std::string gateway_url(const char* env_value, std::string_view builtin);
// The terms of the highest-weighted entries, at most MAX_KEYTERMS; equal weights keep their
// order.
std::vector<std::string> select_keyterms(const std::vector<auth::WordlistEntry>& wordlist);
// Of the first MAX_SNIPPETS entries with a trigger that is not blank, trigger -> expansion; a
// later entry with the same trigger wins.
std::map<std::string, std::string> select_snippets(const std::vector<auth::Snippet>& snippets);
// The style of the category's entry in stylePerCategory, else the settings' style.
DictationStyle style_for_category(const Settings& settings, injection::AppCategory category);

}  // namespace quillor::core
