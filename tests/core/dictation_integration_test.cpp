// The controller on real components: the gateway client against the local test gateway on
// 127.0.0.1, the microphone capture and its processing on the fake audio device layer, the
// injection engine typing into a recording keyboard. Real time, short deadlines with polling.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "controller_rig.hpp"
#include "app/wiring/dictation_adapters.hpp"
#include "fakes/audio_device_fake.hpp"
#include "fakes/clipboard_fake.hpp"
#include "fakes/keyboard_fake.hpp"
#include "gateway/test_gateway.hpp"
#include "injection/profiles.hpp"
#include "runtime/files.hpp"

namespace quillor::testing {
namespace {

using Strings = std::vector<std::string>;
using test_gateway::Action;
using test_gateway::ConnectionScript;
using test_gateway::Cue;

// Checks every 5 ms, and once more after the deadline, so a condition that came true during the
// last sleep still counts. The condition runs in the test thread while the runtime's threads work,
// so whatever it reads must be synchronised.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Passes the real capture's messages on to the controller and keeps a copy of every frame, so
// the test knows exactly what the microphone delivered.
class TeeCaptureStarter final : public core::CaptureStarter {
 public:
  // Holds a reference to the runtime, which must therefore outlive this object.
  TeeCaptureStarter(std::shared_ptr<core::CaptureStarter> real, Runtime& runtime)
      : real_(std::move(real)), runtime_(runtime) {}

  Result<std::unique_ptr<core::MicCapture>> start(const core::CaptureRequest& request,
                                                       Sender<audio::AudioMessage> sink) override {
    // Puts a second queue in the path: the real capture fills the tap, and pass_on moves each
    // message from there to the controller's sink.
    auto tap = make_queue<audio::AudioMessage>();
    auto capture = real_->start(request, std::move(tap.first));
    // A failed start is returned as it is, and no forwarding task is spawned for it.
    if (!capture) return capture;
    runtime_.spawn(pass_on(this, std::move(tap.second), std::move(sink)));
    return capture;
  }

  // Returns a copy made under the lock, because pass_on may be adding frames on a runtime thread
  // at the same time.
  std::vector<std::vector<std::int16_t>> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  // The queue ends are taken by value so that they live in the coroutine across its suspensions.
  // self is a plain pointer, so the starter has to outlive the task.
  static Task<void> pass_on(TeeCaptureStarter* self, Receiver<audio::AudioMessage> from,
                            Sender<audio::AudioMessage> to) {
    for (;;) {
      auto message = co_await from.receive();
      if (!message) break;
      // Frames alone are recorded; other messages just pass through. The copy is made before the
      // send, so a frame that reaches the gateway is already in the list. The lock ends with this
      // block and is not held over a suspension.
      if (auto* f = std::get_if<audio::AudioMessage::Frame>(&message->item)) {
        std::lock_guard lock(self->mutex_);
        self->frames_.emplace_back(f->samples.begin(), f->samples.end());
      }
      to.send(std::move(*message));
    }
  }

  std::shared_ptr<core::CaptureStarter> real_;
  Runtime& runtime_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::int16_t>> frames_;
};

// 10 ms of a 440 Hz tone at 48 kHz whose loudness changes from block to block, so that no two
// frames look alike.
fakes::FakeAudioBlock tone_block(int index) {
  std::vector<float> samples(480);
  // Amplitude climbs in steps of 0.02: index 0 gives 0.1, index 19 gives 0.48, and index 20 begins
  // again at 0.1.
  const float amplitude = 0.1f + 0.02f * static_cast<float>(index % 20);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Time counts from the start of the whole tone, so the sine runs on across block borders.
    // Block 1 starts at 480 / 48000 = 0.01 s, which is 4.4 periods in.
    const double t = (static_cast<double>(index) * 480.0 + static_cast<double>(i)) / 48000.0;
    samples[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * t));
  }
  return fakes::FakeAudioBlock::f32(samples);
}

class LiveDictation : public ::testing::Test {
 protected:
  // Call this before starting a dictation. The controller already exists by then, so the variable
  // takes effect because the address is looked up later than construction.
  void start_gateway(test_gateway::GatewayOptions options) {
    auto gw = test_gateway::TestGateway::start(std::move(options));
    ASSERT_TRUE(gw.ok()) << gw.error().chain();
    gateway = std::move(*gw);
    ::setenv("QUILLOR_GATEWAY_URL", gateway->url().c_str(), 1);
  }

  // Builds the controller on the real capture, gateway and injection adapters, with fakes at the
  // outer edges. No settings push is set, as the tests here do not change settings by command.
  void SetUp() override {
    ASSERT_TRUE(
        write_file_atomically(dir.path() / "tokens.json", R"({"accessToken":"secret-token"})", 0600)
            .ok());
    fakes::FakeAudioDevice mic;
    mic.name = "Test Microphone";
    // Matches the rate and sample type of tone_block, so the blocks fed in are in the device's own
    // format.
    mic.input = platform::InputConfig{1, 48000, platform::SampleFormat::F32};
    audio->devices.push_back(mic);
    audio->default_input = 0;

    injection::InjectionServices services;
    services.keyboard = keyboard;
    services.clipboard = clipboard;
    engine = injection::new_injection(injection::load_injection_profiles(dir.path()), services);

    core::DictationPorts ports;
    ports.executor = runtime->executor();
    ports.clock = std::make_shared<SteadyClock>();
    tee = std::make_shared<TeeCaptureStarter>(
        std::make_shared<wiring::AudioCaptureStarter>(audio, gain), *runtime);
    ports.capture = tee;
    ports.streams = std::make_shared<wiring::GatewayStreamOpener>(runtime->executor());
    ports.injection = std::make_shared<wiring::EngineInjectionRunner>(engine, *runtime);
    ports.frontmost = frontmost;
    ports.shell = shell;
    ports.sounds = std::make_shared<fakes::FakeSoundPlayer>();
    ports.account = std::make_shared<wiring::ConfigDirAccountFiles>(dir.path());
    ports.settings = std::make_shared<fakes::MemorySettingsStore>();
    ports.hotkeys = std::make_shared<fakes::FakeHotkeyControl>();
    ports.mic_gain = gain;
    ports.settings_path = dir.path() / "settings.json";
    // Names under .invalid are reserved and do not resolve, so a test that forgets start_gateway
    // cannot reach a real service.
    ports.default_gateway_url = "wss://gateway.quillor.invalid/v1/stream";
    core = std::make_shared<core::DictationController>(std::move(ports));
    frontmost->set("gedit");
  }

  // Runs after a failed ASSERT too, possibly with a dictation still going or no controller built.
  // The dictation is cancelled while the gateway and runtime still work, and the variable is
  // removed because it belongs to the whole process and would carry over to the next test.
  void TearDown() override {
    if (core) {
      runtime->spawn(core::cancel_dictation(core));
      eventually([&] { return !core->dictating.load(); });
    }
    if (gateway) gateway->stop();
    ::unsetenv("QUILLOR_GATEWAY_URL");
    runtime->shutdown();
  }

  // The first index lets a later call continue the tone: feed(0, 60) followed by feed(60, 60)
  // gives blocks 0 to 119 without a break.
  void feed(int first, int count) {
    for (int i = first; i < first + count; ++i) ASSERT_TRUE(audio->feed(tone_block(i)));
  }
  // A connection that is not there yet counts as zero frames, so this can be polled before the
  // client has connected.
  std::size_t frames_at(std::size_t connection) const {
    auto records = gateway->connections();
    return connection < records.size() ? records[connection].binary_count() : 0;
  }
  // Searches the whole history, so it stays true after the state has moved on.
  bool shown(const std::string& state) const {
    auto s = shell->states();
    return std::find(s.begin(), s.end(), state) != s.end();
  }
  // The states without the repeated "listening" of the levels.
  Strings state_changes() const {
    // Drops a state only when it equals the one just before it, so a return to "listening" after
    // another state is kept.
    Strings out;
    for (auto& s : shell->states()) {
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }

  TempDir dir;
  // Declared before tee, which refers to it, so that it is destroyed after tee.
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(2, 2);
  std::shared_ptr<fakes::FakeAudioSystem> audio = std::make_shared<fakes::FakeAudioSystem>();
  std::shared_ptr<audio::GainCell> gain = std::make_shared<audio::GainCell>(1.0f);
  std::shared_ptr<fakes::FakeKeyboard> keyboard = std::make_shared<fakes::FakeKeyboard>();
  std::shared_ptr<fakes::FakeClipboardService> clipboard =
      std::make_shared<fakes::FakeClipboardService>();
  std::shared_ptr<injection::Injection> engine;
  std::shared_ptr<TeeCaptureStarter> tee;
  std::shared_ptr<fakes::FakeFrontmostApp> frontmost = std::make_shared<fakes::FakeFrontmostApp>();
  std::shared_ptr<fakes::FakeDictationShell> shell = std::make_shared<fakes::FakeDictationShell>();
  std::unique_ptr<test_gateway::TestGateway> gateway;
  core::DictationHandle core;
};

TEST_F(LiveDictation, SpeechToInjectedTextThenIdle) {
  test_gateway::GatewayOptions options;
  options.fallback = ConnectionScript::echo_final("Hej på dig, Åsa.", {"Hej", "Hej på"});
  start_gateway(std::move(options));

  runtime->spawn(core::start_dictation(core));
  // Waits for the open device stream as well as the flag, so that the tone fed next has a capture
  // to receive it.
  ASSERT_TRUE(eventually([&] { return core->dictating.load() && audio->open_streams() == 1; }));
  feed(0, 100);  // one second of tone
  // Stops once the gateway has as many frames as the microphone delivered, with none still under
  // way. The minimum of 45 keeps the equality from being met by 0 == 0 before any audio has
  // passed.
  ASSERT_TRUE(eventually(
      [&] { return tee->frames().size() >= 45 && frames_at(0) == tee->frames().size(); }));
  runtime->spawn(core::stop_dictation(core));
  ASSERT_TRUE(eventually([&] { return shown("injected") && shown("idle"); }))
      << ::testing::PrintToString(state_changes());

  // The document holds the final text alone: the partials go out as transcript events and are not
  // typed.
  EXPECT_EQ(keyboard->document(), "Hej på dig, Åsa.");
  EXPECT_EQ(shell->payloads("dictation://transcript"),
            (Strings{R"({"partial":"Hej"})", R"({"partial":"Hej på"})"}));
  EXPECT_EQ(state_changes(), (Strings{"listening", "transcribing", "injected", "idle"}));
  EXPECT_FALSE(core->dictating.load());
  EXPECT_EQ(audio->open_streams(), 0u);

  // The client reaches idle independently of the gateway's bookkeeping, so wait until the
  // connection is recorded as ended before reading its frames.
  ASSERT_TRUE(
      gateway->wait_for([](const auto& records) { return !records.empty() && records[0].ended; },
                        std::chrono::seconds(5)));
  const auto record = gateway->connections().at(0);
  EXPECT_EQ(record.authorization, "Bearer secret-token");
  EXPECT_EQ(record.target, "/v1/stream");
  // session.start, every frame the microphone delivered and nothing else, the commit after the
  // last of them, then the end.
  const auto kinds = record.frame_kinds();
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "session.start");
  const auto frames = tee->frames();
  EXPECT_EQ(record.blocks(), frames);
  // Derived from the real number of frames: 50 frames, for example, give 1 + 50 + 2 = 53 entries.
  // A lost, extra or late frame changes the list.
  Strings expected_kinds{"session.start"};
  expected_kinds.insert(expected_kinds.end(), frames.size(), "binary");
  expected_kinds.push_back("audio.commit");
  expected_kinds.push_back("session.end");
  EXPECT_EQ(kinds, expected_kinds);
  // The tone is speech-loud, not silence.
  const auto& f = frames.at(frames.size() / 2);
  // The quietest block peaks at 0.1 of full scale, about 3277 in 16-bit samples, so 1000 leaves
  // room for the processing to alter the level.
  EXPECT_GT(*std::max_element(f.begin(), f.end()), 1000);
}

TEST_F(LiveDictation, GatewayDropInTheMiddleOfSpeechLosesNoFrame) {
  test_gateway::GatewayOptions options;
  ConnectionScript first;
  first.on(Cue::session_start, {Action::ready()});
  first.drop_after_frames = 1 + 20;  // session.start and 20 frames, then TCP goes
  options.scripts.push_back(first);
  options.fallback = ConnectionScript::echo_final("Patienten mår bra.");
  start_gateway(std::move(options));

  runtime->spawn(core::start_dictation(core));
  ASSERT_TRUE(eventually([&] { return core->dictating.load() && audio->open_streams() == 1; }));
  feed(0, 60);
  ASSERT_TRUE(eventually([&] { return gateway->connection_count() >= 2; }));
  feed(60, 60);
  ASSERT_TRUE(eventually(
      [&] { return tee->frames().size() >= 55 && frames_at(1) == tee->frames().size(); }));
  runtime->spawn(core::stop_dictation(core));
  ASSERT_TRUE(eventually([&] { return shown("idle"); }))
      << ::testing::PrintToString(state_changes());

  EXPECT_EQ(keyboard->document(), "Patienten mår bra.");
  const auto records = gateway->connections();
  ASSERT_EQ(records.size(), 2u);
  const auto frames = tee->frames();
  // The second connection replayed everything since the start and then carried on live.
  EXPECT_EQ(records[1].blocks(), frames);
  const auto first_blocks = records[0].blocks();
  ASSERT_LE(first_blocks.size(), frames.size());
  EXPECT_TRUE(std::equal(first_blocks.begin(), first_blocks.end(), frames.begin()));
  EXPECT_EQ(records[1].text_types(), (Strings{"session.start", "audio.commit", "session.end"}));
  const auto changes = state_changes();
  EXPECT_NE(std::find(changes.begin(), changes.end(), "error:reconnecting"), changes.end());
  EXPECT_EQ(changes.back(), "idle");
  EXPECT_EQ(changes[changes.size() - 2], "injected") << ::testing::PrintToString(changes);
}

}  // namespace
}  // namespace quillor::testing
