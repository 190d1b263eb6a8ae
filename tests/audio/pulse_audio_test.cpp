// Capture and playback through the real audio layer (RtAudio on PulseAudio) against private
// headless PulseAudio servers: a virtual microphone "VirtualMic" fed with synthesised speech, a
// null sink "Speakers" as the default output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "audio/capture.hpp"
#include "audio/microphones.hpp"
#include "audio/sounds.hpp"
#include "audio_test_support.hpp"
#include "platform/audio/audio_system_rtaudio.hpp"

namespace quillor::audio {
namespace {

namespace fs = std::filesystem;
using test::collect;
using test::Collected;

const std::string kScript = std::string(QUILLOR_SOURCE_DIR) + "/scripts/e2e/pulse";

std::string shell_quoted(const std::string& s) {
  return "'" + s + "'";
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

float rms(const AudioFrame& frame) {
  double sum = 0;
  for (auto s : frame) sum += (s / 32767.0) * (s / 32767.0);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

// One private server in its own directory, started and stopped with the project's script.
class PulseServer {
 public:
  PulseServer() {
    char pattern[] = "/tmp/quillor-audio-e2e-XXXXXX";
    dir_ = mkdtemp(pattern);
    // Handing over our pid: the server goes when this process does, even after a crash.
    if (run(kScript + " start " + shell_quoted(dir_) + " " + std::to_string(getpid()) +
            " >/dev/null") != 0) {
      return;
    }
    std::ifstream env(dir_ + "/env");
    std::string line;
    while (std::getline(env, line)) {
      if (line.starts_with("PULSE_SERVER=")) server_ = line.substr(13);
    }
  }
  ~PulseServer() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return !server_.empty(); }
  const std::string& server() const { return server_; }
  const std::string& dir() const { return dir_; }
  // Points this process's audio clients at the server.
  void use() const {
    setenv("PULSE_SERVER", server_.c_str(), 1);
    // Never let the client library start a server of its own.
    const std::string conf = dir_ + "/client.conf";
    std::ofstream(conf) << "autospawn = no\n";
    setenv("PULSE_CLIENTCONFIG", conf.c_str(), 1);
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    run(kScript + " stop " + shell_quoted(dir_));
  }
  // Runs a client program against this server.
  int client(const std::string& command) const {
    return run("PULSE_SERVER=" + shell_quoted(server_) + " " + command);
  }

 private:
  std::string dir_;
  std::string server_;
  bool stopped_ = false;
};

class PulseAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new PulseServer();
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
    server_->use();
  }

  Result<CaptureHandle> start(CaptureOptions options, Receiver<AudioMessage>& rx) {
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
  ASSERT_EQ(before.frames().size(), 10u);
  for (const auto& f : before.frames()) EXPECT_EQ(rms(f), 0.0f);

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
        if (std::holds_alternative<AudioMessage::Frame>(c.messages.back().item)) ++frames;
        if (!played) return false;
        if (!frames_when_played) frames_when_played = frames;
        return frames >= *frames_when_played + 25;
      },
      std::chrono::seconds(30));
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
  EXPECT_GT(top_level, 0.3f);
}

TEST_F(PulseAudioTest, NamedStereoMonitorHearsTheStartSound) {
  // The monitor of the default output: two channels at 44.1 kHz, chosen by name.
  Receiver<AudioMessage> rx;
  auto capture = start(CaptureOptions{"Monitor of Speakers", false, false}, rx);
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  play_beep(audio_, BeepKind::Start, SoundTheme::Subtle);

  const Collected got = collect(
      rx,
      [](const Collected& c) {
        std::size_t tone = 0;
        for (const auto& f : c.frames()) tone += rms(f) > 0.1f ? 1 : 0;
        return tone >= 3;
      },
      std::chrono::seconds(15));
  stop_capture(std::move(*capture));
  // 880 Hz: about 35 zero crossings in a full 20 ms frame of the tone.
  const auto frames = got.frames();
  const AudioFrame* loudest = nullptr;
  for (const auto& f : frames) {
    if (loudest == nullptr || rms(f) > rms(*loudest)) loudest = &f;
  }
  ASSERT_NE(loudest, nullptr);
  EXPECT_NEAR(rms(*loudest), 0.2f / std::sqrt(2.0f), 0.02f);
  int crossings = 0;
  for (std::size_t i = 1; i < loudest->size(); ++i) {
    if (((*loudest)[i - 1] < 0) != ((*loudest)[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(crossings, 35, 3);
}

TEST_F(PulseAudioTest, ServerGoingAwayEndsTheCaptureWithAFailure) {
  PulseServer own;
  ASSERT_TRUE(own.running());
  own.use();
  Receiver<AudioMessage> rx;
  const auto started_at = std::chrono::steady_clock::now();
  auto capture = start(CaptureOptions{}, rx);
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  ASSERT_EQ(collect(rx, [](const Collected& c) { return c.frames().size() >= 5; }).frames().size(),
            5u);

  own.stop();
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

}  // namespace
}  // namespace quillor::audio
