// Capture and playback through the real audio layer (the PulseAudio client library) against private
// headless PulseAudio servers: a virtual microphone "VirtualMic" fed with synthesised speech, a
// null sink "Speakers" as the default output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/capture.hpp"
#include "audio/microphones.hpp"
#include "audio/sounds.hpp"
#include "audio_test_support.hpp"
#include "platform/audio/audio_system_pulse.hpp"
#include "pulse_server.hpp"

namespace quillor::audio {
namespace {

namespace fs = std::filesystem;
using test::collect;
using test::Collected;
using test::PulseServer;
using test::run;
using test::shell_quoted;

// Scales by 32767, so a full-scale square wave gives 1.0 and a sine of amplitude 0.2 about 0.141.
// A frame of zero samples gives exactly 0.0f, which the silence checks compare against without a
// tolerance.
float rms(const AudioFrame& frame) {
  double sum = 0;
  for (auto s : frame) sum += (s / 32767.0) * (s / 32767.0);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

// The server and the speech file are made once for the suite, while audio_ and gain_ are new for
// each test, because gtest builds a new fixture object every time.
class PulseAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseServer();
    // Leaves speech_ empty and reports nothing here; SetUp then fails each test with a message.
    // The outcome of the commands below is likewise judged only there, by whether the file exists.
    if (!server_->running()) return;
    speech_ = server_->dir() + "/speech.wav";
    const std::string raw = server_->dir() + "/speech-raw.wav";
    run("espeak-ng -v sv -s 150 -w " + shell_quoted(raw) +
        " 'Patienten söker för hosta sedan tre veckor, ingen feber.' && sox " + shell_quoted(raw) +
        " -r 48000 -c 1 -b 16 " + shell_quoted(speech_));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_->running()) << "PulseAudio did not start";
    ASSERT_TRUE(fs::exists(speech_)) << "no speech file";
    // Repeated before each test, because a test that switched to its own server may have left
    // early on a failed assertion.
    server_->use();
  }

  Result<CaptureHandle> start(CaptureOptions options, Receiver<AudioMessage>& rx) {
    // The sender moves into the capture and no copy stays here, so the receiver can see the queue
    // close once the capture lets go of it.
    auto [tx, receiver] = make_queue<AudioMessage>();
    rx = std::move(receiver);
    return start_audio_capture(audio_, std::move(options), gain_, std::move(tx));
  }

  static PulseServer* server_;
  static std::string speech_;
  std::shared_ptr<platform::AudioSystem> audio_ = platform::make_pulse_audio_system();
  std::shared_ptr<GainCell> gain_ = std::make_shared<GainCell>(1.0f);
};

PulseServer* PulseAudioTest::server_ = nullptr;
std::string PulseAudioTest::speech_;

TEST_F(PulseAudioTest, ListsTheVirtualMicrophoneAsTheDefault) {
  const auto mics = list_microphones(*audio_);
  std::size_t defaults = 0;
  bool virtual_mic = false;
  bool speakers_monitor = false;
  for (const auto& m : mics) {
    EXPECT_EQ(m.id, m.name);
    defaults += m.is_default ? 1 : 0;
    // Stays false both when the device is missing and when it is listed without the default mark,
    // so one check afterwards covers both cases. The monitor's flag works the same way, with the
    // mark reversed.
    if (m.name == "VirtualMic") virtual_mic = m.is_default;
    if (m.name == "Monitor of Speakers") speakers_monitor = !m.is_default;
    EXPECT_NE(m.name, "Speakers");  // an output only
  }
  EXPECT_TRUE(virtual_mic) << microphones_to_json(mics).dump();
  EXPECT_TRUE(speakers_monitor) << microphones_to_json(mics).dump();
  EXPECT_EQ(defaults, 1u);
}

TEST_F(PulseAudioTest, FramesCarryTheSpeechPlayedIntoTheMicrophone) {
  Receiver<AudioMessage> rx;
  auto capture = start(CaptureOptions{}, rx);
  ASSERT_TRUE(capture.ok()) << capture.error().chain();

  // The microphone delivers silence until the speech starts.
  const Collected before = collect(rx, [](const Collected& c) { return c.frames().size() >= 10; });
  // Exactly ten, because collecting stops at the message that completes the tenth frame; a smaller
  // number means it ended early.
  ASSERT_EQ(before.frames().size(), 10u);
  for (const auto& f : before.frames()) EXPECT_EQ(rms(f), 0.0f);

  // Written by the player thread and read in the predicate below, hence atomic. Playing on a
  // second thread lets this one keep draining the queue meanwhile.
  std::atomic<bool> played{false};
  std::thread player([&] {
    server_->client("paplay -d micfeed " + shell_quoted(speech_));
    played = true;
  });
  // Everything up to half a second after the speech ended.
  std::size_t frames = 0;
  std::optional<std::size_t> frames_when_played;
  const Collected during = collect(
      rx,
      [&](const Collected& c) {
        // Counts only the newest message, which relies on the predicate running once per message.
        if (std::holds_alternative<AudioMessage::Frame>(c.messages.back().item)) ++frames;
        if (!played) return false;
        // Fixed at the first message seen after the player finished. If 180 frames had arrived by
        // then, collecting ends at 205, as 25 frames of 20 ms are half a second.
        if (!frames_when_played) frames_when_played = frames;
        return frames >= *frames_when_played + 25;
      },
      std::chrono::seconds(30));
  // Joined before any assertion that could return from the test, since destroying a joinable
  // thread terminates the program.
  player.join();
  stop_capture(std::move(*capture));

  std::size_t loud = 0;
  float peak = 0.0f;
  for (const auto& f : during.frames()) {
    const float r = rms(f);
    if (r > 0.02f) ++loud;
    peak = std::max(peak, r);
  }
  // A few seconds of speech: most 20 ms frames of it are well above silence.
  EXPECT_GT(loud, 50u) << "frames " << during.frames().size();
  EXPECT_GT(peak, 0.05f);
  float top_level = 0.0f;
  for (float l : during.levels()) top_level = std::max(top_level, l);
  // A level is ten times a frame's RMS, capped at 1, so the 0.05 peak above corresponds to 0.5.
  // Levels are sent for only some of the frames and can miss the loudest one, so the bound here is
  // lower.
  EXPECT_GT(top_level, 0.3f);
}

TEST_F(PulseAudioTest, NamedStereoMonitorHearsTheStartSound) {
  // The monitor of the default output: two channels at 44.1 kHz, chosen by name.
  Receiver<AudioMessage> rx;
  auto capture = start(CaptureOptions{"Monitor of Speakers", false, false}, rx);
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  // Played only once the capture runs; a monitor does not deliver what was played before it was
  // opened.
  play_beep(audio_, BeepKind::Start, SoundTheme::Subtle);

  const Collected got = collect(
      rx,
      [](const Collected& c) {
        std::size_t tone = 0;
        for (const auto& f : c.frames()) tone += rms(f) > 0.1f ? 1 : 0;
        // Of three tone frames in a row, the middle one lies wholly inside the tone, which leaves
        // at least one full frame to measure below.
        return tone >= 3;
      },
      std::chrono::seconds(15));
  stop_capture(std::move(*capture));
  // 880 Hz: about 35 zero crossings in a full 20 ms frame of the tone.
  const auto frames = got.frames();
  // Points into `frames`, which therefore has to stay alive and unchanged until the last check.
  const AudioFrame* loudest = nullptr;
  for (const auto& f : frames) {
    if (loudest == nullptr || rms(f) > rms(*loudest)) loudest = &f;
  }
  ASSERT_NE(loudest, nullptr);
  // A sine of amplitude 0.2 has an RMS of 0.2 / sqrt(2), about 0.141, so 0.121 to 0.161 passes.
  EXPECT_NEAR(rms(*loudest), 0.2f / std::sqrt(2.0f), 0.02f);
  int crossings = 0;
  for (std::size_t i = 1; i < loudest->size(); ++i) {
    if (((*loudest)[i - 1] < 0) != ((*loudest)[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(crossings, 35, 3);
}

TEST_F(PulseAudioTest, ServerGoingAwayEndsTheCaptureWithAFailure) {
  // A server of its own, because stopping the shared one would break the other tests of the suite.
  PulseServer own;
  ASSERT_TRUE(own.running());
  // audio_ was created before this call, so the test depends on the server being looked up when
  // the capture starts.
  own.use();
  Receiver<AudioMessage> rx;
  const auto started_at = std::chrono::steady_clock::now();
  auto capture = start(CaptureOptions{}, rx);
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  ASSERT_EQ(collect(rx, [](const Collected& c) { return c.frames().size() >= 5; }).frames().size(),
            5u);

  own.stop();
  // With no predicate, collecting goes on until the queue closes or 20 seconds pass; `closed`
  // tells the two apart.
  const Collected got = collect(rx, {}, std::chrono::seconds(20));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  EXPECT_TRUE(got.closed) << "the capture did not end";
  ASSERT_NE(got.failure(), nullptr);
  EXPECT_FALSE(got.failure()->message.empty());
  EXPECT_TRUE(std::holds_alternative<AudioMessage::Failed>(got.messages.back().item));
  // No stale audio repeated after the failure: at most what real time can have produced.
  EXPECT_LT(static_cast<double>(got.frames().size()), seconds * 50.0 * 2.0 + 50.0);
  stop_capture(std::move(*capture));
  server_->use();
}

// A server that is gone is no server without devices: the failure names the audio server.
TEST_F(PulseAudioTest, AnUnreachableServerIsNamedAsTheCause) {
  PulseServer gone;
  ASSERT_TRUE(gone.running());
  gone.use();
  gone.stop();
  auto audio = platform::make_pulse_audio_system();
  auto [tx, rx] = make_queue<AudioMessage>();
  auto capture = start_audio_capture(audio, CaptureOptions{}, gain_, std::move(tx));
  ASSERT_FALSE(capture.ok());
  const std::string text = capture.error().chain();
  EXPECT_EQ(text.find("no default input device"), std::string::npos) << text;
  EXPECT_NE(text.find("audio server"), std::string::npos) << text;
  const auto names_the_server = [](const Result<std::unique_ptr<platform::AudioDevice>>& found) {
    return !found.ok() && found.error().chain().find("audio server") != std::string::npos;
  };
  EXPECT_TRUE(names_the_server(audio->default_input_device()));
  EXPECT_TRUE(names_the_server(audio->default_output_device()));
  server_->use();
}

// Zero counts as positive, so a wave passing through an exact 0 is counted once: -5, 0, 5 changes
// sign only at the first step.
int zero_crossings(const AudioFrame& frame) {
  int crossings = 0;
  for (std::size_t i = 1; i < frame.size(); ++i) {
    if ((frame[i - 1] < 0) != (frame[i] < 0)) ++crossings;
  }
  return crossings;
}

// Frames of a tone: loud, with the zero crossings of `hz` in 20 ms (two a period).
std::size_t tone_frames(const std::vector<AudioFrame>& frames, float hz) {
  // Truncated: 880 Hz gives 35 and 520 Hz gives 20. With the tolerance of 3 the accepted ranges
  // are 32 to 38 and 17 to 23, so neither sound can pass for the other.
  const int expected = static_cast<int>(hz * 2.0f * 0.02f);
  std::size_t n = 0;
  for (const auto& f : frames) {
    if (rms(f) > 0.1f && std::abs(zero_crossings(f) - expected) <= 3) ++n;
  }
  return n;
}

// Two null sinks without descriptions: both are "Null Output", and so are both monitors'
// owners. The second is the server's default output.
constexpr const char* kTwinSinks =
    "load-module module-null-sink sink_name=twin_a norewinds=1\n"
    "load-module module-null-sink sink_name=twin_b norewinds=1\n"
    "set-default-sink twin_b\n";

TEST(PulseTwinDevices, SoundsReachTheServersDefaultOutputAndTwinsStayApart) {
  PulseServer server(kTwinSinks);
  ASSERT_TRUE(server.running()) << "PulseAudio did not start";
  server.use();
  auto audio = platform::make_pulse_audio_system();

  // Listed apart, under names that tell them apart.
  std::vector<std::string> inputs;
  for (const auto& m : list_microphones(*audio)) inputs.push_back(m.id);
  EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "twin_a.monitor"), 1)
      << testing::PrintToString(inputs);
  EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "twin_b.monitor"), 1)
      << testing::PrintToString(inputs);
  std::vector<std::string> outputs;
  if (auto listed = audio->output_devices()) {
    for (const auto& d : *listed) outputs.push_back(d->name().value_or(""));
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"Speakers", "MicFeed", "twin_a", "twin_b"}));
  auto output = audio->default_output_device();
  ASSERT_TRUE(output.ok()) << output.error().chain();
  ASSERT_NE(*output, nullptr) << "no default output device";
  EXPECT_EQ((*output)->name().value_or(""), "twin_b");

  auto gain = std::make_shared<GainCell>(1.0f);
  auto [tx_b, rx_b] = make_queue<AudioMessage>();
  auto [tx_a, rx_a] = make_queue<AudioMessage>();
  auto default_monitor = start_audio_capture(audio, CaptureOptions{"twin_b.monitor", false, false},
                                             gain, std::move(tx_b));
  ASSERT_TRUE(default_monitor.ok()) << default_monitor.error().chain();
  auto other_monitor = start_audio_capture(audio, CaptureOptions{"twin_a.monitor", false, false},
                                           gain, std::move(tx_a));
  ASSERT_TRUE(other_monitor.ok()) << other_monitor.error().chain();

  // The start sound (880 Hz), then the stop sound (520 Hz), each once the one before was heard.
  Collected heard;
  for (const auto& [kind, hz] : {std::pair{BeepKind::Start, 880.0f}, {BeepKind::Stop, 520.0f}}) {
    SCOPED_TRACE(hz);
    play_beep(audio, kind, SoundTheme::Subtle);
    const Collected got = collect(
        rx_b, [hz = hz](const Collected& c) { return tone_frames(c.frames(), hz) >= 3; },
        std::chrono::seconds(15));
    EXPECT_GE(tone_frames(got.frames(), hz), 3u) << "the default output did not play it";
    heard.messages.insert(heard.messages.end(), got.messages.begin(), got.messages.end());
  }
  stop_capture(std::move(*default_monitor));
  stop_capture(std::move(*other_monitor));
  const Collected elsewhere = collect(rx_a);
  EXPECT_FALSE(elsewhere.frames().empty()) << "the other monitor delivered nothing";
  for (const auto& f : elsewhere.frames()) EXPECT_EQ(rms(f), 0.0f) << "a sound reached twin_a";
}

}  // namespace
}  // namespace quillor::audio
