// One dictation as a user meets it: the real program on the X display, with its own HOME, the
// right Control key held through XTest, spoken Swedish played into the virtual microphone, the
// local gateway answering the commit, and the final text arriving in another application's window.
// States are read where the program shows them: the hosted web app's "dictation://state" events,
// the overlay window's map state, the program's log, what the gateway received and what the
// target window holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

namespace tg = quillor::test_gateway;

const std::string kFinal = "Patienten mår bättre och får gå hem på fredag för kontroll.";
constexpr const char* kOverlay = "Quillor Overlay";

bool is_state(const StateEvent& e, const std::string& state, const std::string& message) {
  return e.state() == state && e.value.value("message", "") == message;
}

class DictationE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>();
    ASSERT_EQ(stack_->unavailable(), "") << "the end-to-end stack cannot run here";
  }

  // Starts the gateway, the program (which must register its hotkey at setup) and the target
  // window, which then has the focus.
  void start(const Config& config, tg::GatewayOptions gateway) {
    stack_->write_config(config);
    ASSERT_TRUE(stack_->start_gateway(std::move(gateway)));
    ASSERT_TRUE(stack_->start_program()) << "the program did not load the local web app\n"
                                         << stack_->log();
    ASSERT_TRUE(stack_->wait_hotkey_registered()) << "no \"raw hotkey target set\" at setup\n"
                                                  << stack_->log();
    ASSERT_TRUE(stack_->start_target()) << "the target window did not get the focus";
  }

  // Presses the hotkey (and releases it unless `hold`); the number of state events before it.
  std::size_t press(bool hold) {
    const std::size_t before = stack_->states().size();
    stack_->x().right_control(true);
    if (!hold) stack_->x().right_control(false);
    return before;
  }

  std::unique_ptr<Stack> stack_;
};

tg::GatewayOptions echo_gateway(std::vector<std::string> partials = {}) {
  tg::GatewayOptions options;
  options.fallback = tg::ConnectionScript::echo_final(kFinal, std::move(partials));
  return options;
}

// RMS of each binary frame of a connection.
std::vector<double> frame_levels(const tg::ConnectionRecord& record) {
  std::vector<double> out;
  for (const auto& block : record.blocks()) out.push_back(rms(block.data(), block.size()));
  return out;
}

TEST_F(DictationE2e, PushToTalkWritesTheFinalTextOnceIntoTheFocusedWindow) {
  Config config;
  ASSERT_NO_FATAL_FAILURE(start(config, echo_gateway({"Patienten", "Patienten mår bättre"})));
  const Speech& speech = swedish_speech();
  ASSERT_GT(speech.duration, 1500ms) << "espeak-ng made no speech";

  OutputRecorder output(stack_->audio(), stack_->dir() / "output.raw");
  const std::size_t before = press(true);
  // Capture runs from "listening" on: only then does the speech start.
  auto listening =
      stack_->wait_state(before, [](const StateEvent& e) { return e.state() == "listening"; });
  ASSERT_TRUE(listening) << stack_->state_summary();
  EXPECT_EQ(listening->value, nlohmann::json::parse(R"({"state":"listening","level":0.0})"));
  EXPECT_TRUE(poll_until([&] { return stack_->x().viewable(kOverlay); }, 5s))
      << "the overlay shows while dictating";

  std::thread shot;
  if (auto dir = screenshot_dir()) {
    shot = std::thread([this, dir] {
      // In the middle of the speech, while the pill shows its level bars.
      std::this_thread::sleep_for(2s);
      stack_->screenshot(*dir / "overlay-during-dictation.png");
      XClient x;
      if (auto overlay = x.find(kOverlay)) {
        run_command({"import", "-window", std::to_string(overlay->id),
                     (*dir / "overlay-window.png").string()});
      }
    });
  }
  ASSERT_TRUE(stack_->audio().play_into_microphone(speech));
  if (shot.joinable()) shot.join();
  stack_->x().right_control(false);

  ASSERT_TRUE(stack_->wait_state_named(before, "transcribing")) << stack_->state_summary();
  ASSERT_TRUE(stack_->wait_state_named(before, "injected")) << stack_->state_summary();
  ASSERT_TRUE(stack_->wait_state_named(before, "idle", 10s)) << stack_->state_summary();
  EXPECT_TRUE(poll_until([&] { return !stack_->x().viewable(kOverlay); }, 5s))
      << "the overlay hides at idle";

  // The final text, exactly once, by the profile's first method (keystrokes by default).
  EXPECT_EQ(stack_->target_text(), kFinal);
  EXPECT_EQ(stack_->log_count("injected final segment method=keystroke"), 1u) << stack_->log();
  EXPECT_EQ(stack_->log_count("injected final segment"), 1u);

  // What the gateway received: one connection, authorised by the token, the start message with
  // the settings' values in order, the speech as 640-byte frames, then the commit.
  ASSERT_TRUE(
      stack_->gateway().wait_for([](const auto& c) { return !c.empty() && c[0].ended; }, 10s));
  const auto connections = stack_->gateway().connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto& c = connections[0];
  EXPECT_EQ(c.target, "/v1/stream");
  EXPECT_EQ(c.authorization, "Bearer " + std::string(kTestToken));
  const auto messages = text_messages(c);
  ASSERT_FALSE(messages.empty());
  const auto& start_message = messages[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : start_message.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "protocolVersion", "sessionId", "language",
                                            "mode", "style", "appCategory", "sampleRate",
                                            "encoding", "interimResults"}));
  EXPECT_EQ(start_message.value("type", ""), "session.start");
  EXPECT_EQ(start_message.value("protocolVersion", 0), 1);
  EXPECT_EQ(start_message.value("sessionId", "").size(), 36u);
  EXPECT_EQ(start_message.value("language", ""), config.settings.language);
  EXPECT_EQ(start_message.value("mode", ""), "push");
  const auto style = config.settings.style_per_category.count("other")
                         ? config.settings.style_per_category.at("other")
                         : config.settings.style;
  EXPECT_EQ(start_message.value("style", ""), std::string(to_text(style)));
  EXPECT_EQ(start_message.value("appCategory", ""), "other");
  EXPECT_EQ(start_message.value("sampleRate", 0), 16000);
  EXPECT_EQ(start_message.value("encoding", ""), "pcm_s16le");
  EXPECT_EQ(start_message.value("interimResults", true), config.settings.live_text);
  // No token travels in a message.
  for (const auto& f : c.frames) {
    EXPECT_EQ(f.data.find(kTestToken), std::string::npos);
  }

  const auto kinds = c.frame_kinds();
  const auto commit = std::find(kinds.begin(), kinds.end(), "audio.commit");
  ASSERT_NE(commit, kinds.end()) << "no audio.commit";
  EXPECT_EQ(kinds.front(), "session.start");
  EXPECT_TRUE(std::all_of(kinds.begin() + 1, commit, [](const auto& k) { return k == "binary"; }))
      << "only audio between the start and the commit";
  EXPECT_EQ(std::count(commit, kinds.end(), "binary"), 0) << "no audio after the commit";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "audio.commit"), 1);
  for (const auto& f : c.frames) {
    if (!f.text) {
      EXPECT_EQ(f.data.size(), 640u);
    }
  }
  // 16 kHz: the frames cover at least the speech's length; the speech stands well above the
  // silence of the idle microphone.
  const auto levels = frame_levels(c);
  const auto speech_frames = static_cast<std::size_t>(speech.duration / 20ms);
  EXPECT_GE(levels.size(), speech_frames);
  EXPECT_LE(levels.size(), speech_frames + 250) << "about 20 ms of audio per frame";
  const auto loud = std::count_if(levels.begin(), levels.end(), [](double l) { return l > 300.0; });
  const auto silent =
      std::count_if(levels.begin(), levels.end(), [](double l) { return l < 30.0; });
  EXPECT_GE(static_cast<std::size_t>(loud), speech_frames / 3) << "the speech arrived";
  EXPECT_GT(silent, 0) << "the microphone's silence before and after the speech";
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 2000.0);

  // The start and the stop sound reached the output device.
  std::this_thread::sleep_for(300ms);  // the stop sound's tail reaches the monitor
  EXPECT_GE(count_sounds(output.finish(), 48000), 2u);
}

TEST_F(DictationE2e, ToggleModePastesThroughTheClipboardAndPutsTheOldTextBack) {
  auto& clipboard = TestClipboard::instance();
  ASSERT_TRUE(clipboard.ok());
  Config config;
  config.settings.mode = DictationMode::toggle;
  // The target window's WM_CLASS class, lower-cased, is its application name.
  config.injection_profiles =
      R"({"apps": {"quillor-target-window": ["clipboard", "keystroke"], "quillortarget": ["clipboard", "keystroke"]}})";
  ASSERT_NO_FATAL_FAILURE(start(config, echo_gateway()));
  const std::string old_text = "Gammalt urklipp: ärende 42 ✓";
  clipboard.set_text(old_text);

  const std::size_t before = press(false);
  ASSERT_TRUE(stack_->wait_state_named(before, "listening"));
  EXPECT_TRUE(poll_until([&] { return stack_->x().viewable(kOverlay); }, 5s));
  ASSERT_TRUE(stack_->audio().play_into_microphone(swedish_speech()));
  stack_->x().tap_right_control();

  ASSERT_TRUE(stack_->wait_state_named(before, "transcribing")) << stack_->state_summary();
  ASSERT_TRUE(stack_->wait_state_named(before, "injected")) << stack_->state_summary();
  ASSERT_TRUE(stack_->wait_state_named(before, "idle", 10s)) << stack_->state_summary();
  EXPECT_TRUE(poll_until([&] { return !stack_->x().viewable(kOverlay); }, 5s));

  EXPECT_EQ(stack_->target_text(), kFinal);
  EXPECT_EQ(stack_->log_count("injected final segment method=clipboard"), 1u) << stack_->log();
  EXPECT_TRUE(poll_until([&] { return clipboard.text() == old_text; }, 5s))
      << "clipboard holds: " << clipboard.text().value_or("(nothing)");

  const auto connections = stack_->gateway().connections();
  ASSERT_EQ(connections.size(), 1u);
  const auto messages = text_messages(connections[0]);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].value("mode", ""), "toggle");
  EXPECT_GT(connections[0].binary_count(), 0u);
}

TEST_F(DictationE2e, ADroppedConnectionGetsEveryFrameAgainAndTheFinalOnce) {
  tg::GatewayOptions gateway;
  tg::ConnectionScript first;
  first.on(tg::Cue::session_start, {tg::Action::ready()});
  // The start message and 1.5 s of audio, then TCP goes: in the middle of the speech.
  first.drop_after_frames = 1 + 75;
  gateway.scripts.push_back(first);
  gateway.fallback = tg::ConnectionScript::echo_final(kFinal);
  ASSERT_NO_FATAL_FAILURE(start(Config{}, gateway));

  const std::size_t before = press(true);
  ASSERT_TRUE(stack_->wait_state_named(before, "listening"));
  ASSERT_TRUE(stack_->audio().play_into_microphone(swedish_speech()));
  stack_->x().right_control(false);

  ASSERT_TRUE(stack_->wait_state_named(before, "injected", 30s)) << stack_->state_summary();
  ASSERT_TRUE(stack_->wait_state_named(before, "idle", 10s)) << stack_->state_summary();
  EXPECT_TRUE(stack_->wait_state(
      before, [](const StateEvent& e) { return is_state(e, "error", "reconnecting"); }, 1s))
      << "the reconnection is shown";

  const auto connections = stack_->gateway().connections();
  ASSERT_EQ(connections.size(), 2u);
  const auto lost = connections[0].blocks();
  const auto again = connections[1].blocks();
  ASSERT_EQ(lost.size(), 75u);
  ASSERT_GE(again.size(), lost.size());
  EXPECT_TRUE(std::equal(lost.begin(), lost.end(), again.begin()))
      << "every frame since the start, in order";
  const auto kinds = connections[1].frame_kinds();
  EXPECT_EQ(kinds.front(), "session.start");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "audio.commit"), 1);

  EXPECT_EQ(stack_->target_text(), kFinal);
  EXPECT_EQ(stack_->log_count("injected final segment"), 1u);
}

TEST_F(DictationE2e, WithoutATokenNothingIsStreamed) {
  Config config;
  config.token = false;
  ASSERT_NO_FATAL_FAILURE(start(config, echo_gateway()));

  const std::size_t before = press(true);
  std::this_thread::sleep_for(500ms);
  stack_->x().right_control(false);
  auto error = stack_->wait_state_named(before, "error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->value, nlohmann::json::parse(
                              R"({"state":"error","message":"not_logged_in","retryable":false})"));
  EXPECT_TRUE(poll_until([&] { return stack_->x().viewable(kOverlay); }, 5s)) << "the error shows";
  ASSERT_TRUE(stack_->wait_state_named(before, "idle", 10s)) << stack_->state_summary();
  EXPECT_TRUE(poll_until([&] { return !stack_->x().viewable(kOverlay); }, 5s));

  EXPECT_EQ(stack_->gateway().connection_count(), 0u);
  EXPECT_EQ(stack_->log_count("dictation started"), 0u);
  EXPECT_EQ(stack_->target_text(), "");
  const auto names = stack_->state_names();
  EXPECT_EQ(std::count(names.begin() + static_cast<long>(before), names.end(), "listening"), 0);
}

TEST_F(DictationE2e, WithoutAMicrophoneTheStartFailsAndNothingIsStreamed) {
  ASSERT_NO_FATAL_FAILURE(start(Config{}, echo_gateway()));
  stack_->audio().stop();

  const std::size_t before = press(true);
  std::this_thread::sleep_for(500ms);
  stack_->x().right_control(false);
  auto error = stack_->wait_state_named(before, "error");
  ASSERT_TRUE(error) << stack_->state_summary();
  EXPECT_EQ(error->value,
            nlohmann::json::parse(
                R"({"state":"error","message":"microphone_unavailable","retryable":false})"));
  ASSERT_TRUE(stack_->wait_state_named(before, "idle", 10s)) << stack_->state_summary();
  EXPECT_TRUE(poll_until([&] { return !stack_->x().viewable(kOverlay); }, 5s));

  EXPECT_EQ(stack_->gateway().connection_count(), 0u);
  EXPECT_EQ(stack_->log_count("audio capture failed: "), 1u) << stack_->log();
  EXPECT_EQ(stack_->target_text(), "");
}

}  // namespace
}  // namespace quillor::e2e
