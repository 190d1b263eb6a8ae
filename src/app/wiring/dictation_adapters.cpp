/*
 * Implements the dictation controller's ports on the concrete services and assembles them in
 * make_dictation_controller. Most adapters translate a call and forward it at once. Injection
 * differs: its two text operations travel to the blocking pool as jobs and come back through a
 * queue that the calling coroutine awaits. Adapters for Core's settings and press state lock a
 * weak pointer per call and do nothing, or return defaults, when Core is gone.
 */
#include "app/wiring/dictation_adapters.hpp"

#include <exception>

#include "audio/capture.hpp"
#include "audio/sounds.hpp"
#include "auth/tokens.hpp"
#include "core/core.hpp"
#include "host/plugins/autostart.hpp"
#include "manifest/local_origin.hpp"

#ifndef QUILLOR_GATEWAY_HOST
#error "QUILLOR_GATEWAY_HOST is a build setting"
#endif

namespace quillor::wiring {
namespace {

class AudioMicCapture final : public core::MicCapture {
 public:
  explicit AudioMicCapture(audio::CaptureHandle handle) : handle_(std::move(handle)) {}
  void stop() override { handle_.stop(); }

 private:
  audio::CaptureHandle handle_;  // destroying it stops the capture too
};

// One job on the blocking pool, answered through a queue: the awaiting coroutine resumes on its
// own executor, and a job that never runs or throws closes the queue without an answer. A plain
// function on purpose: g++ 12 destroys a lambda passed by value into a coroutine twice.
template <class T, class Job>
Receiver<core::InjectionRun<T>> post_injection(Runtime& runtime, Job job) {
  auto queue = make_queue<core::InjectionRun<T>>();
  runtime.post_blocking([tx = std::move(queue.first), job = std::move(job)]() {
    try {
      // job() is evaluated before send, so if it throws nothing has been sent yet and the catch
      // branch below supplies the answer.
      tx.send(core::InjectionRun<T>{job(), {}});
    } catch (const std::exception& e) {
      tx.send(core::InjectionRun<T>{std::nullopt, e.what()});
      // Thrown again after the answer is sent, so the waiting coroutine has its result and error
      // text before the pool deals with the exception.
      throw;  // the pool reports it as a fatal error
    } catch (...) {
      tx.send(core::InjectionRun<T>{std::nullopt, "unknown exception"});
      throw;
    }
  });
  // The receiver goes back to the caller at once, without waiting for the job; the sender lives in
  // the job alone, which is why dropping the job closes the queue.
  return std::move(queue.second);
}

template <class T>
Task<core::InjectionRun<T>> injection_answer(Receiver<core::InjectionRun<T>> answers) {
  // An empty receive means the queue closed unanswered. It is turned into a run without a value
  // but with an error text, the same shape a throwing job gives, so callers have one failure form
  // to handle.
  auto answer = co_await answers.receive();
  if (!answer) co_return core::InjectionRun<T>{std::nullopt, "the injection task did not run"};
  co_return std::move(*answer);
}

}  // namespace

std::string_view builtin_gateway_url() {
  // Static, since the returned view points into this string and must stay valid for later callers.
  static const std::string url = std::string("wss://") + QUILLOR_GATEWAY_HOST + "/v1/stream";
  return url;
}

// ----- capture -------------------------------------------------------------------------------

AudioCaptureStarter::AudioCaptureStarter(std::shared_ptr<platform::AudioSystem> audio,
                                         std::shared_ptr<const audio::GainCell> gain)
    : audio_(std::move(audio)), gain_(std::move(gain)) {}

Result<std::unique_ptr<core::MicCapture>> AudioCaptureStarter::start(
    const core::CaptureRequest& request, Sender<audio::AudioMessage> sink) {
  audio::CaptureOptions options;
  options.device_name = request.device;
  options.noise_suppression = request.noise_suppression;
  options.gate = request.gate;
  // The gain is passed as the shared cell and not as a number read here; make_dictation_controller
  // gives the controller's ports the same cell.
  auto handle = audio::start_audio_capture(audio_, options, gain_, std::move(sink));
  if (!handle) return Err(std::move(handle).error());
  // Ownership of the running capture moves into the returned object, so the caller must keep that
  // object for as long as it wants audio.
  return std::unique_ptr<core::MicCapture>(std::make_unique<AudioMicCapture>(std::move(*handle)));
}

// ----- gateway -------------------------------------------------------------------------------

GatewayStreamOpener::GatewayStreamOpener(boost::asio::any_io_executor executor,
                                         StreamSessionOptions options)
    : executor_(std::move(executor)), options_(std::move(options)) {}

StreamHandle GatewayStreamOpener::open(StreamConfig config) {
  // The config belongs to one session and is moved away, while options_ is kept and used again for
  // the next session.
  return open_stream_session(executor_, std::move(config), options_);
}

// ----- injection -----------------------------------------------------------------------------

EngineInjectionRunner::EngineInjectionRunner(std::shared_ptr<injection::Injection> engine,
                                             Runtime& runtime)
    : engine_(std::move(engine)), runtime_(runtime) {}

Task<core::InjectionRun<injection::FinalOutcome>> EngineInjectionRunner::apply_final_text(
    std::string app, std::string text, injection::FinalAction action) {
  // The job gets its own reference to the engine and takes the strings by move, so what it reads
  // on the pool thread does not depend on this runner or on the coroutine's parameters.
  auto engine = engine_;
  auto answers = post_injection<injection::FinalOutcome>(
      runtime_, [engine, app = std::move(app), text = std::move(text), action] {
        return engine->apply_final_text(app, text, action);
      });
  auto run = co_await injection_answer(std::move(answers));
  co_return run;
}

// Takes the same route as apply_final_text. Nothing in this runner orders one job against another,
// so a caller that needs live text finished before final text must await this run first.
Task<core::InjectionRun<void>> EngineInjectionRunner::type_live_partial(std::string app,
                                                                        std::string text) {
  auto engine = engine_;
  auto answers =
      post_injection<void>(runtime_, [engine, app = std::move(app), text = std::move(text)] {
        return engine->type_live_partial(app, text);
      });
  auto run = co_await injection_answer(std::move(answers));
  co_return run;
}

void EngineInjectionRunner::reset_live_text() {
  // Called directly on the caller's thread and not posted to the pool, so it does not line up
  // behind injection jobs that are still queued.
  engine_->reset_live_text();
}

// ----- sounds --------------------------------------------------------------------------------

BeepSoundPlayer::BeepSoundPlayer(std::shared_ptr<platform::AudioSystem> audio)
    : audio_(std::move(audio)) {}

void BeepSoundPlayer::play(core::Beep beep, std::string_view sound_theme) {
  // There are two sounds: Beep::Start maps to the start sound and any other value to the stop
  // sound.
  audio::play_beep(audio_,
                   beep == core::Beep::Start ? audio::BeepKind::Start : audio::BeepKind::Stop,
                   audio::parse_sound_theme(sound_theme));
}

// ----- account files -------------------------------------------------------------------------

ConfigDirAccountFiles::ConfigDirAccountFiles(std::filesystem::path config_dir)
    : config_dir_(std::move(config_dir)) {}

std::optional<std::string> ConfigDirAccountFiles::access_token() {
  // This adapter keeps the directory and no contents; each call here and in the two list methods
  // goes back to its loader, so there is no copy in this class to refresh after a sign-in.
  return auth::read_access_token(config_dir_ / "tokens.json");
}
auth::Versioned<auth::WordlistEntry> ConfigDirAccountFiles::wordlist() {
  return auth::load_cache<auth::WordlistEntry>(config_dir_, "wordlist");
}
auth::Versioned<auth::Snippet> ConfigDirAccountFiles::snippets() {
  return auth::load_cache<auth::Snippet>(config_dir_, "snippets");
}

// ----- window shell --------------------------------------------------------------------------

AppDictationShell::AppDictationShell(host::App app, std::shared_ptr<PauseItemSlot> pause_item)
    : app_(std::move(app)), pause_item_(std::move(pause_item)) {}

void AppDictationShell::emit(std::string_view event, const OrderedJson& payload) {
  app_.emit(std::string(event), payload);
}

void AppDictationShell::show_overlay(bool visible) {
  auto overlay = app_.window(manifest::kOverlayLabel);
  // A missing overlay window is skipped, and the result of show or hide is dropped, because the
  // port's method has no way to report it; dictation carries on without the overlay.
  if (!overlay) return;
  (void)(visible ? overlay->show() : overlay->hide());
}

Result<void> AppDictationShell::set_pause_item_text(const std::string& text) {
  // Having no slot counts as success, so a shell without a tray item does not make the caller's
  // pause change fail.
  if (!pause_item_) return Ok();
  return pause_item_->set_text(text);
}

Result<void> AppDictationShell::set_autostart(bool enabled) {
  // The program registers the plug-in before anything can call this; a shell built without it
  // (tests) has nothing to switch.
  auto plugin = app_.plugin<host::AutostartPlugin>();
  if (!plugin) return Ok();
  // Unlike the overlay calls, a plug-in failure is returned, so the caller can react when the
  // switch did not happen.
  return enabled ? plugin->enable() : plugin->disable();
}

// ----- settings and hotkeys in Core ----------------------------------------------------------

CoreSettingsStore::CoreSettingsStore(std::weak_ptr<core::Core> core) : core_(std::move(core)) {}

Settings CoreSettingsStore::copy() const {
  auto core = core_.lock();
  // Default Settings mean that Core is gone; the caller cannot tell them from a real record that
  // holds the defaults.
  return core ? core->settings.copy() : Settings{};
}

void CoreSettingsStore::replace(Settings settings) {
  if (auto core = core_.lock()) core->settings.replace(std::move(settings));
}

void CoreSettingsStore::update(const std::function<void(Settings&)>& change) {
  auto core = core_.lock();
  if (!core) return;
  // Passes the change to the record itself. With copy() and replace() instead, a write landing in
  // between would be lost: A copies, B sets the mode, A replaces, and B's mode is gone.
  core->settings.update(change);
}

CoreHotkeyControl::CoreHotkeyControl(std::weak_ptr<core::Core> core, RegisterHotkey register_hotkey)
    : core_(std::move(core)), register_(std::move(register_hotkey)) {}

Result<void> CoreHotkeyControl::register_hotkey(std::string_view spec) {
  // Calling an empty std::function throws std::bad_function_call; this check turns a missing
  // callback into an ordinary error result.
  if (!register_) return Err("hotkey registration is not available");
  return register_(spec);
}

void CoreHotkeyControl::session_ended() {
  // This is the same press state that AppHotkeyHost hands to the hotkey side, so the change made
  // here is seen there.
  if (auto core = core_.lock()) core->press_state.session_ended();
}

void CoreHotkeyControl::reset_press_state() {
  if (auto core = core_.lock()) core->press_state.reset();
}

// ----- wiring --------------------------------------------------------------------------------

core::DictationHandle make_dictation_controller(const DictationWiring& wiring) {
  // Core will own the controller, so a strong pointer inside the ports would form a cycle and
  // neither would be freed. The two adapters that need Core later receive this weak one.
  const std::weak_ptr<core::Core> weak = wiring.core;
  // wiring.core and wiring.runtime are dereferenced unchecked, so both must be set; runtime is
  // null by default. The reference is used during this call only, and the ports take shared parts
  // or copies from it.
  core::Core& core = *wiring.core;
  core::DictationPorts ports;
  ports.executor = wiring.runtime->executor();
  ports.clock = wiring.clock ? wiring.clock : std::make_shared<SteadyClock>();
  ports.capture = std::make_shared<AudioCaptureStarter>(wiring.audio, core.mic_gain);
  StreamSessionOptions stream_options;
  // A clock supplied in the wiring drives the controller and the gateway sessions alike. Without
  // one, the sessions receive null here and not the SteadyClock created above.
  stream_options.clock = wiring.clock;
  // Reads ports.executor, so it has to come after the executor is assigned.
  ports.streams = std::make_shared<GatewayStreamOpener>(ports.executor, stream_options);
  // The runner keeps a plain reference to the runtime, which must therefore outlive the
  // controller.
  ports.injection = std::make_shared<EngineInjectionRunner>(core.injection, *wiring.runtime);
  ports.frontmost = wiring.frontmost;
  ports.shell = std::make_shared<AppDictationShell>(wiring.app, wiring.pause_item);
  ports.sounds = std::make_shared<BeepSoundPlayer>(wiring.audio);
  ports.account = std::make_shared<ConfigDirAccountFiles>(wiring.config_dir);
  ports.settings = std::make_shared<CoreSettingsStore>(weak);
  ports.hotkeys = std::make_shared<CoreHotkeyControl>(weak, wiring.register_hotkey);
  // Without a push, ports.push keeps the default that DictationPorts gives it.
  if (wiring.push) ports.push = wiring.push;
  ports.mic_gain = core.mic_gain;
  ports.settings_path = core.settings_path;
  ports.default_gateway_url = std::string(builtin_gateway_url());
  // Until the caller stores this handle in Core::dictation, AppHotkeyHost finds no controller and
  // its start requests have no effect.
  return std::make_shared<core::DictationController>(std::move(ports));
}

}  // namespace quillor::wiring
