/*
 * Each fake writes down what the controller asks of it and gives the test copies of those records,
 * or shared handles to the live objects. A started capture and an opened session are both kept in
 * a list as well as being used by the controller, so the test can still inspect them after the
 * controller has let go. Results come from failure switches or from queues of scripted outcomes,
 * with a plain success as the usual default. A fake's mutex is not recursive, so helpers that lock
 * must not be called with it held.
 */
#pragma once
// Fakes of every port of the dictation controller: a microphone whose frames, levels and failure
// the test sends, a gateway opener that hands the test both ends of each session's queues, a
// scripted injection engine, a recording window shell, sounds, account files, the settings
// record, the hotkey side and the settings push. Header-only; every member is thread-safe.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/dictation_ports.hpp"
#include "hotkey/press_state.hpp"
#include "runtime/clock.hpp"

namespace quillor::fakes {

// ----- microphone ----------------------------------------------------------------------------

// One capture as the fake microphone started it. Stopping it releases its sink, as a real
// capture's end closes its channel.
class FakeCaptureRun {
 public:
  // The sink's presence is the "still open" state: fail and stop both empty it, and nothing can be
  // sent afterwards.
  FakeCaptureRun(core::CaptureRequest request, Sender<audio::AudioMessage> sink,
                 std::optional<std::int16_t> tail_on_stop = std::nullopt)
      : request_(std::move(request)), sink_(std::move(sink)), tail_on_stop_(tail_on_stop) {}

  const core::CaptureRequest& request() const { return request_; }
  int stops() const { return stops_.load(); }
  bool stopped() const { return stops_.load() > 0; }

  bool level(float value) { return send({audio::AudioMessage::Level{value}}); }
  // Fills the whole frame with one value, so a test can recognise the frame again further down the
  // line. False means that it was not delivered, for example because the capture has ended.
  bool frame(std::int16_t fill) {
    audio::AudioMessage::Frame f;
    f.samples.fill(fill);
    return send({f});
  }
  // The stream failed while running: one Failed message, then the channel closes.
  void fail(std::string message) {
    // One lock covers the message and the closing, so no frame from another thread can slip in
    // after Failed. The stop count stays as it is: a failed capture is not stopped() until its
    // owner stops it.
    std::lock_guard lock(mutex_);
    if (!sink_) return;
    sink_->send({audio::AudioMessage::Failed{std::move(message)}});
    sink_.reset();
  }
  // A real capture hands over what its thread still holds when it stops.
  void stop() {
    std::lock_guard lock(mutex_);
    // Counts calls, not transitions: a capture that failed first, or was stopped before, still
    // adds one here.
    stops_.fetch_add(1);
    // The tail has to go out before the sink is released, or the receiver would never see it.
    // After fail there is no sink, so no tail follows the Failed message.
    if (sink_ && tail_on_stop_) {
      audio::AudioMessage::Frame f;
      f.samples.fill(*tail_on_stop_);
      sink_->send({f});
    }
    sink_.reset();
  }

 private:
  bool send(audio::AudioMessage message) {
    std::lock_guard lock(mutex_);
    return sink_ && sink_->send(std::move(message));
  }

  // Const, which is why request() can hand out a reference without taking the lock.
  const core::CaptureRequest request_;
  std::mutex mutex_;
  std::optional<Sender<audio::AudioMessage>> sink_;
  const std::optional<std::int16_t> tail_on_stop_;
  std::atomic<int> stops_{0};
};

// The controller's owning end of a run. It stops the run once, by stop() or at the latest on
// destruction, so stops() reads 1 after a stop followed by the destructor.
class FakeMicCapture final : public core::MicCapture {
 public:
  explicit FakeMicCapture(std::shared_ptr<FakeCaptureRun> run) : run_(std::move(run)) {}
  ~FakeMicCapture() override {
    if (!stopped_) run_->stop();
  }
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    run_->stop();
  }

 private:
  std::shared_ptr<FakeCaptureRun> run_;
  bool stopped_ = false;
};

class FakeCaptureStarter final : public core::CaptureStarter {
 public:
  Result<std::unique_ptr<core::MicCapture>> start(const core::CaptureRequest& request,
                                                  Sender<audio::AudioMessage> sink) override {
    // Called before the lock is taken, so while a test holds a start back here, requests() and
    // count() still answer.
    if (before_start) before_start();
    std::lock_guard lock(mutex_);
    // Noted before the failure check: after one refused and one successful start, requests() has
    // two entries and count() is 1.
    requests_.push_back(request);
    if (fail_with) return Err(Error(*fail_with).context("audio capture failed to start"));
    // The run takes its own copy of tail_on_stop, so changing the switch later does not affect
    // captures already started.
    auto run = std::make_shared<FakeCaptureRun>(request, std::move(sink), tail_on_stop);
    runs_.push_back(run);
    return std::unique_ptr<core::MicCapture>(std::make_unique<FakeMicCapture>(run));
  }

  // Every start fails with this cause while set.
  std::optional<std::string> fail_with;
  // Runs first in every start, on the starting thread: a start that waits, as a real one does
  // for its capture thread. Set before the first start.
  std::function<void()> before_start;
  // Captures started from now on deliver one more frame (of this value) when stopped.
  std::optional<std::int16_t> tail_on_stop;

  std::vector<core::CaptureRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return runs_.size();
  }
  std::shared_ptr<FakeCaptureRun> run(std::size_t i) const {
    std::lock_guard lock(mutex_);
    // An index past the end gives null, so a test can poll for a run that has not been started
    // yet.
    return i < runs_.size() ? runs_[i] : nullptr;
  }
  std::shared_ptr<FakeCaptureRun> last() const {
    std::lock_guard lock(mutex_);
    return runs_.empty() ? nullptr : runs_.back();
  }
  void stop_all() {
    std::lock_guard lock(mutex_);
    // Takes each run's mutex while holding this one. Runs never lock the starter, so the order
    // cannot turn around. The runs stay in the list, and those with a tail still deliver it.
    for (auto& r : runs_) r->stop();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<core::CaptureRequest> requests_;
  std::vector<std::shared_ptr<FakeCaptureRun>> runs_;
};

// ----- gateway -------------------------------------------------------------------------------

// The test's ends of one gateway session: the commands the controller sent, and the events to
// report.
class FakeStreamSession {
 public:
  // Takes the receiving end of the commands and the sending end of the events, the opposite ends
  // to those in the controller's StreamHandle.
  FakeStreamSession(StreamConfig opened_with, Receiver<StreamCommand> commands,
                    Sender<StreamEvent> events)
      : config(std::move(opened_with)),
        commands_(std::move(commands)),
        events_(std::move(events)) {}

  const StreamConfig config;

  bool report(StreamEvent event) {
    std::lock_guard lock(mutex_);
    // False once close or drop_events has released the sender, or when the send itself is refused.
    return events_ && events_->send(std::move(event));
  }
  // Reports Closed and ends the event queue, as the session task does when it stops.
  void close() {
    std::lock_guard lock(mutex_);
    // Makes a second close do nothing, and keeps Closed from being reported after drop_events.
    if (!events_) return;
    events_->send(StreamEvent::Closed{});
    events_.reset();
  }
  // Ends the event queue without Closed.
  void drop_events() {
    std::lock_guard lock(mutex_);
    events_.reset();
  }

  // Takes what has arrived: "audio:<samples>:<first sample>", "commit", "cancel", "end".
  // (g++ 12 takes the moved-from optional's variant for uninitialised here.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  std::vector<std::string> take_commands() {
    std::lock_guard lock(mutex_);
    // Empties the queue without waiting, but adds to the earlier entries: if one call returned
    // "audio:320:7" and a commit arrives after it, the next call returns both. Compare against the
    // whole history, not just the newest commands.
    while (auto c = commands_.try_receive()) {
      if (auto* a = std::get_if<StreamCommand::Audio>(&c->value)) {
        taken_.push_back("audio:" + std::to_string(a->samples.size()) + ":" +
                         std::to_string(a->samples.empty() ? 0 : a->samples.front()));
      } else if (std::holds_alternative<StreamCommand::Commit>(c->value)) {
        taken_.push_back("commit");
      } else if (std::holds_alternative<StreamCommand::Cancel>(c->value)) {
        taken_.push_back("cancel");
      } else {
        // Whatever is not audio, commit or cancel ends up here.
        taken_.push_back("end");
      }
    }
    return taken_;
  }
#pragma GCC diagnostic pop
  // True when every sender of the command queue is gone and nothing is left in it.
  bool commands_closed() {
    std::lock_guard lock(mutex_);
    return commands_.is_closed();
  }

 private:
  std::mutex mutex_;
  Receiver<StreamCommand> commands_;
  std::optional<Sender<StreamEvent>> events_;
  std::vector<std::string> taken_;
};

class FakeStreamOpener final : public core::StreamOpener {
 public:
  StreamHandle open(StreamConfig config) override {
    // Two queues, one for each direction. The caller gets the command sender and the event
    // receiver, and the session keeps the other two ends.
    auto [ctx, crx] = make_queue<StreamCommand>();
    auto [etx, erx] = make_queue<StreamEvent>();
    auto session =
        std::make_shared<FakeStreamSession>(std::move(config), std::move(crx), std::move(etx));
    std::lock_guard lock(mutex_);
    // Listed before the handle is returned, so a test that sees the controller use a session can
    // already find it with last().
    sessions_.push_back(session);
    return StreamHandle{std::move(ctx), std::move(erx)};
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }
  std::shared_ptr<FakeStreamSession> session(std::size_t i) const {
    std::lock_guard lock(mutex_);
    return i < sessions_.size() ? sessions_[i] : nullptr;
  }
  std::shared_ptr<FakeStreamSession> last() const {
    std::lock_guard lock(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
  }
  void close_all() {
    std::lock_guard lock(mutex_);
    // Ends the event queues without a Closed event. The sessions stay listed, so their commands
    // can still be read.
    for (auto& s : sessions_) s->drop_events();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeStreamSession>> sessions_;
};

// ----- injection -----------------------------------------------------------------------------

class FakeInjectionRunner final : public core::InjectionRunner {
 public:
  // Equality is defaulted so that a test can compare the whole list of calls with an expected one.
  struct Call {
    std::string kind;  // "final", "delete_last" or "partial"
    std::string app;
    std::string text;
    friend bool operator==(const Call&, const Call&) = default;
  };
  using FinalRun = core::InjectionRun<injection::FinalOutcome>;
  using PartialRun = core::InjectionRun<void>;

  // Only a reference is kept, so the clock must outlive the runner and any injection still
  // sleeping on it.
  explicit FakeInjectionRunner(Clock& clock) : clock_(clock) {}

  // Virtual time each injection takes.
  Clock::duration duration{};

  // Scripted outcomes are used up one per call, oldest first. Final texts and delete-last actions
  // draw from this same queue, so script them in the order in which the controller will make the
  // calls.
  void script_final(FinalRun run) {
    std::lock_guard lock(mutex_);
    finals_.push_back(std::move(run));
  }
  void script_partial(PartialRun run) {
    std::lock_guard lock(mutex_);
    partials_.push_back(std::move(run));
  }
  static FinalRun written(std::string method = "keystroke") {
    return {Result<injection::FinalOutcome>(injection::FinalOutcome::written(std::move(method))),
            {}};
  }
  static FinalRun nothing_written() {
    return {Result<injection::FinalOutcome>(injection::FinalOutcome::nothing_written()), {}};
  }
  // The injection ran and returned an error: the message is added as context around a fixed
  // "keystroke: no keyboard" cause.
  static FinalRun failed(std::string message) {
    return {Result<injection::FinalOutcome>(
                Err(Error("keystroke: no keyboard").context(std::move(message)))),
            {}};
  }
  // No result at all, only a reason: the run itself broke down, as opposed to failed(), which
  // carries an error result.
  static FinalRun task_failed(std::string why) { return {std::nullopt, std::move(why)}; }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int live_resets() const { return live_resets_.load(); }

  // The strings are taken by value so that they live in the coroutine frame across the sleep.
  boost::asio::awaitable<FinalRun> apply_final_text(std::string app, std::string text,
                                                    injection::FinalAction action) override {
    {
      // The block releases the lock before the co_await. Held across the suspension, it would
      // block calls() for the whole duration, and the coroutine might resume on another thread,
      // which may not unlock a std::mutex. Recording first also lets a test see an injection that
      // is still under way.
      std::lock_guard lock(mutex_);
      calls_.push_back(
          {action == injection::FinalAction::DeleteLast ? "delete_last" : "final", app, text});
    }
    if (duration != Clock::duration{}) co_await clock_.sleep_for(duration);
    std::lock_guard lock(mutex_);
    // The script is looked up after the sleep, so one added meanwhile still applies. With a single
    // scripted failure, the first call fails and the next final text reports written by
    // "keystroke", while a delete-last reports nothing written.
    if (finals_.empty()) {
      co_return action == injection::FinalAction::DeleteLast ? nothing_written() : written();
    }
    auto run = std::move(finals_.front());
    finals_.pop_front();
    co_return run;
  }

  boost::asio::awaitable<PartialRun> type_live_partial(std::string app, std::string text) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({"partial", app, text});
    }
    if (duration != Clock::duration{}) co_await clock_.sleep_for(duration);
    std::lock_guard lock(mutex_);
    // Without a script, a live partial succeeds.
    if (partials_.empty()) co_return PartialRun{Result<void>(), {}};
    auto run = std::move(partials_.front());
    partials_.pop_front();
    co_return run;
  }

  // Only counted; scripts and recorded calls stay as they are.
  void reset_live_text() override { live_resets_.fetch_add(1); }

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<FinalRun> finals_;
  std::deque<PartialRun> partials_;
  std::vector<Call> calls_;
  std::atomic<int> live_resets_{0};
};

// ----- window shell --------------------------------------------------------------------------

class FakeDictationShell final : public core::DictationShell {
 public:
  struct Emitted {
    std::string event;
    std::string payload;  // compact JSON
  };

  void emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    // Stored as text at the time of the call, so later changes to the caller's JSON do not alter
    // the record.
    emitted_.push_back({std::string(event), payload.dump()});
  }
  void show_overlay(bool visible) override {
    std::lock_guard lock(mutex_);
    overlay_.push_back(visible);
  }
  Result<void> set_pause_item_text(const std::string& text) override {
    std::lock_guard lock(mutex_);
    pause_texts_.push_back(text);
    return Ok();
  }
  Result<void> set_autostart(bool enabled) override {
    std::lock_guard lock(mutex_);
    // Recorded before the error check, so a refused change is in autostart_calls() too.
    autostart_.push_back(enabled);
    if (autostart_error) return Err(*autostart_error);
    return Ok();
  }

  std::optional<std::string> autostart_error;

  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Payloads of one event, in order.
  std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : emitted_) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  // The "state" of every "dictation://state", in order ("error:<message>" for errors).
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    // No lock is taken in this method, because payloads() locks the same mutex itself. The parsing
    // then works on its copy.
    for (const auto& p : payloads("dictation://state")) {
      auto v = OrderedJson::parse(p);
      std::string s = v["state"].get<std::string>();
      // A payload with state "error" and message "no device" becomes "error:no device"; other
      // states are kept as they are.
      if (s == "error") s += ":" + v["message"].get<std::string>();
      out.push_back(std::move(s));
    }
    return out;
  }
  std::vector<bool> overlay_calls() const {
    std::lock_guard lock(mutex_);
    return overlay_;
  }
  std::vector<std::string> pause_texts() const {
    std::lock_guard lock(mutex_);
    return pause_texts_;
  }
  std::vector<bool> autostart_calls() const {
    std::lock_guard lock(mutex_);
    return autostart_;
  }
  // Forgets events and overlay calls only, so pause texts and autostart calls keep adding up over
  // the whole test.
  void clear() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
    overlay_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> emitted_;
  std::vector<bool> overlay_;
  std::vector<std::string> pause_texts_;
  std::vector<bool> autostart_;
};

// ----- sounds, account files, settings, hotkeys, push ----------------------------------------

class FakeSoundPlayer final : public core::SoundPlayer {
 public:
  void play(core::Beep beep, std::string_view theme) override {
    std::lock_guard lock(mutex_);
    // An entry is the beep and the theme, such as "start:soft" for a theme named "soft". Any beep
    // other than Start is written as "stop:".
    played_.push_back(std::string(beep == core::Beep::Start ? "start:" : "stop:") +
                      std::string(theme));
  }
  std::vector<std::string> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> played_;
};

class FakeAccountFiles final : public core::AccountFiles {
 public:
  std::optional<std::string> access_token() override {
    std::lock_guard lock(mutex_);
    return token_;
  }
  auth::Versioned<auth::WordlistEntry> wordlist() override {
    std::lock_guard lock(mutex_);
    return wordlist_;
  }
  auth::Versioned<auth::Snippet> snippets() override {
    std::lock_guard lock(mutex_);
    return snippets_;
  }
  // Pass std::nullopt to test having no token; until the first call, access_token() returns the
  // text "token".
  void set_token(std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  void set_wordlist(std::vector<auth::WordlistEntry> entries) {
    std::lock_guard lock(mutex_);
    // The number is 1 for every list set here, as it is for snippets, so two lists set in turn
    // differ in their entries only.
    wordlist_ = {1, std::move(entries)};
  }
  void set_snippets(std::vector<auth::Snippet> entries) {
    std::lock_guard lock(mutex_);
    snippets_ = {1, std::move(entries)};
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> token_ = "token";
  auth::Versioned<auth::WordlistEntry> wordlist_;
  auth::Versioned<auth::Snippet> snippets_;
};

// Holds the record in memory behind a shared mutex: copies may run side by side, while a replace
// or update has it alone.
class MemorySettingsStore final : public core::SettingsStore {
 public:
  explicit MemorySettingsStore(Settings initial = {}) : value_(std::move(initial)) {}
  Settings copy() const override {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void replace(Settings settings) override {
    {
      std::unique_lock lock(mutex_);
      value_ = std::move(settings);
    }
    // With the lock already released, the hook may itself call copy or update. It does not run
    // after update.
    if (after_replace) after_replace();
  }
  void update(const std::function<void(Settings&)>& change) override {
    std::unique_lock lock(mutex_);
    // Runs under the exclusive lock, so the change becomes visible as a whole. The function must
    // not call back into this store, whose mutex cannot be taken twice by one thread.
    change(value_);
  }

  // Runs after each replace, outside the lock, so a test can hold a change between its steps.
  std::function<void()> after_replace;

 private:
  mutable std::shared_mutex mutex_;
  Settings value_;
};

class FakeHotkeyControl final : public core::HotkeyControl {
 public:
  Result<void> register_hotkey(std::string_view spec) override {
    std::lock_guard lock(mutex_);
    // Every attempt is recorded, refused or repeated ones included, so registrations() lists what
    // was asked for and not what is in force.
    registrations_.emplace_back(spec);
    if (refused_.contains(std::string(spec))) {
      // The cause is the inner error, and the context names the spec that was refused.
      return Err(Error("in use by another application")
                     .context("registering hotkey '" + std::string(spec) + "' failed"));
    }
    return Ok();
  }
  // Passed on to the press cell without being counted, unlike a reset.
  void session_ended() override { press.session_ended(); }
  void reset_press_state() override {
    resets_.fetch_add(1);
    press.reset();
  }

  void refuse(std::string spec) {
    std::lock_guard lock(mutex_);
    // A refusal lasts for the life of the fake, and affects registrations made from now on.
    refused_.insert(std::move(spec));
  }
  std::vector<std::string> registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
  }
  int resets() const { return resets_.load(); }

  hotkey::HotkeyPressCell press;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> refused_;
  std::vector<std::string> registrations_;
  std::atomic<int> resets_{0};
};

class CountingSettingsPush final : public core::SettingsPush {
 public:
  // Starts no work; the count is the only trace of a push.
  void spawn_push() override { pushes_.fetch_add(1); }
  int pushes() const { return pushes_.load(); }

 private:
  std::atomic<int> pushes_{0};
};

}  // namespace quillor::fakes
