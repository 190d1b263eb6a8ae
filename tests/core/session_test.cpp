/*
 * Follows a dictation session from start to stop, cancel or time-out, and checks the selections
 * made at a start: gateway address, key terms and snippets. A start takes a new id, opens the
 * capture and then a gateway stream; a stop commits the audio and leaves the session waiting for
 * its final under a 15 second watchdog. Delayed "idle" states and watchdogs outlive their session,
 * so several tests start a newer one to show that old timers leave it alone. Settings, account
 * data and fake failures are put in place before the start that uses them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "controller_rig.hpp"

namespace quillor::testing {
namespace {

using fakes::FakeInjectionRunner;
using Strings = std::vector<std::string>;

// Matches the short state names in full, so an error is counted with its code, as in
// "error:session_timeout".
std::size_t count(const Strings& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// Gives each test a new controller and log. Tests that loop over cases use plain TEST instead and
// build their own rig per pass, so ids and states begin again.
class SessionLifecycle : public ::testing::Test {
 protected:
  ControllerRig rig;
  LogLines logs;
};

TEST_F(SessionLifecycle, StartOpensCaptureAndGatewayAndShowsListening) {
  rig.set([](Settings& s) {
    s.mic_device_id = "USB Mic";
    s.noise_suppression = true;
    s.mode = DictationMode::toggle;
    s.live_text = true;
    s.language = "da";
    s.sound_theme = "chime";
    s.style = DictationStyle::casual;
    // The category's own style is set to differ from the general one, so the configuration shows
    // which of them won.
    s.style_per_category = {{"word_processor", DictationStyle::conversational}};
  });
  // Surrounding blanks, mixed case and the ".EXE" ending must not prevent recognition as a word
  // processor.
  rig.frontmost->set("  LibreOffice Writer.EXE ");
  rig.account->set_token("");  // an empty token counts as signed in
  rig.start();

  ASSERT_EQ(rig.capture->requests().size(), 1u);
  EXPECT_EQ(rig.capture->requests()[0], (core::CaptureRequest{"USB Mic", true, true}));
  ASSERT_EQ(rig.streams->count(), 1u);
  const StreamConfig& config = rig.gateway()->config;
  EXPECT_EQ(config.token, "");
  EXPECT_EQ(config.language, "da");
  EXPECT_EQ(config.mode, DictationMode::toggle);
  EXPECT_TRUE(config.interim_results);
  EXPECT_EQ(config.app_category, "word_processor");
  // The style for the category takes precedence over the general "casual".
  EXPECT_EQ(config.style, DictationStyle::conversational);
  EXPECT_EQ(rig.state_payloads(), Strings{R"({"state":"listening","level":0.0})"});
  EXPECT_EQ(rig.shell->overlay_calls(), std::vector<bool>{true});
  EXPECT_EQ(rig.sounds->played(), Strings{"start:chime"});
  // Live typing is reset once per start, so text typed for an earlier session cannot affect this
  // one.
  EXPECT_EQ(rig.injection->live_resets(), 1);
  EXPECT_TRUE(rig.core->dictating.load());
  EXPECT_TRUE(rig.holds_session());
  EXPECT_EQ(logs.with("dictation started").size(), 1u);
  EXPECT_NE(logs.with("dictation started gen=1 category=WordProcessor").size(), 0u);
  // The word must appear in no log line, which guards against the sign-in token being logged at a
  // start.
  EXPECT_TRUE(logs.with("token").empty());
}

// Without a window the category becomes "other", the general style applies because no category has
// its own, and the injection runner is later given "unknown" as the application.
TEST_F(SessionLifecycle, NoQualifyingWindowGivesUnknownAppAndOtherStyle) {
  rig.frontmost->set(std::nullopt);
  rig.set([](Settings& s) {
    s.style = DictationStyle::casual;
    s.style_per_category.clear();
    s.sounds = false;
  });
  rig.start();
  EXPECT_EQ(rig.gateway()->config.app_category, "other");
  EXPECT_EQ(rig.gateway()->config.style, DictationStyle::casual);
  EXPECT_TRUE(rig.sounds->played().empty());
  rig.report(StreamEvent::Final{"hej", false});
  ASSERT_EQ(rig.injection->calls().size(), 1u);
  EXPECT_EQ(rig.injection->calls()[0].app, "unknown");
}

// A start can fail at two points, and both must leave no session, capture or gateway stream
// behind.
TEST(SessionStart, FailedStartsShowTheirErrorThenIdleAfter1800ms) {
  struct Row {
    const char* name;
    bool token;
    bool capture_fails;
    const char* payload;
  };
  const Row rows[] = {
      {"without token", false, false,
       R"({"state":"error","message":"not_logged_in","retryable":false})"},
      {"capture does not start", true, true,
       R"({"state":"error","message":"microphone_unavailable","retryable":false})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ControllerRig r;
    LogLines lines;
    if (!row.token) r.account->set_token(std::nullopt);
    // Makes the capture refuse to open; this text ends up as the tail of the logged message.
    if (row.capture_fails) r.capture->fail_with = "no default input device";
    r.start();
    // The error is the first and only state so far: "listening" must not flash up before a start
    // has succeeded.
    EXPECT_EQ(r.state_payloads(), Strings{row.payload});
    EXPECT_EQ(r.streams->count(), 0u);  // no gateway session was opened
    // Counts captures that opened. The failing row did make a request, but it produced no capture.
    EXPECT_EQ(r.capture->count(), 0u);
    EXPECT_FALSE(r.core->dictating.load());
    EXPECT_FALSE(r.holds_session());
    // A failed start uses up an id as well, which is how a later attempt can be told from it.
    EXPECT_EQ(r.core->session_epoch.load(), 1u);
    if (row.capture_fails) {
      EXPECT_EQ(lines
                    .with("audio capture failed: audio capture failed to start: no default "
                          "input device")
                    .size(),
                1u);
    } else {
      // The token is checked before the microphone, so without a token no capture is even
      // requested.
      EXPECT_TRUE(r.capture->requests().empty());
    }
    r.advance(1799ms);
    EXPECT_EQ(r.states().size(), 1u);
    r.advance(1ms);
    EXPECT_EQ(r.states(), (Strings{std::string("error:") +
                                       (row.token ? "microphone_unavailable" : "not_logged_in"),
                                   "idle"}));
    // The overlay is shown for the error and hidden again by the "idle" that follows.
    EXPECT_EQ(r.shell->overlay_calls(), (std::vector<bool>{true, false}));
  }
}

// Before showing "idle", a failed start's timer checks whether a newer attempt has taken an id,
// even one that failed too.
TEST_F(SessionLifecycle, FailedStartsConsumeIdsAndANewerAttemptSuppressesTheirIdle) {
  rig.account->set_token(std::nullopt);
  rig.start();  // id 1
  rig.advance(1000ms);
  rig.start();  // id 2, also without token: suppresses the first "idle"
  // Reaches 1800 ms, when the first "idle" is due. The second attempt began at 1000 ms, so its own
  // would come at 2800 ms.
  rig.advance(800ms);
  EXPECT_EQ(count(rig.states(), "idle"), 0u);
  rig.account->set_token("t");
  rig.start();  // id 3 starts, and suppresses the second "idle" too
  rig.advance(5s);
  EXPECT_EQ(rig.states(), (Strings{"error:not_logged_in", "error:not_logged_in", "listening"}));
  EXPECT_EQ(rig.core->session_epoch.load(), 3u);
  EXPECT_EQ(logs.with("dictation started gen=3").size(), 1u);
}

// Pausing blocks both the toggle and the direct start before an id is taken, so no error is shown
// either.
TEST_F(SessionLifecycle, StartWhilePausedDoesNothingAtAll) {
  rig.core->paused = true;
  rig.run(core::toggle_dictation(rig.core));
  rig.start();
  rig.advance(5s);
  EXPECT_TRUE(rig.shell->emitted().empty());
  EXPECT_EQ(rig.core->session_epoch.load(), 0u);
  EXPECT_EQ(rig.capture->count(), 0u);
}

// The second start meets a recording session and the third one a finishing session; neither takes
// an id or opens anything.
TEST_F(SessionLifecycle, StartWhileASessionExistsDoesNothingInEitherPhase) {
  rig.start();
  rig.start();
  rig.stop();
  rig.start();
  EXPECT_EQ(rig.core->session_epoch.load(), 1u);
  EXPECT_EQ(rig.capture->count(), 1u);
  EXPECT_EQ(rig.streams->count(), 1u);
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing"}));
}

TEST_F(SessionLifecycle, StopCommitsAndWaitsForTheFinal) {
  rig.set([](Settings& s) { s.sound_theme = "click"; });
  rig.start();
  auto mic = rig.capture->last();
  ASSERT_TRUE(mic->frame(7));
  // Lets the frame reach the gateway before the stop is asked for.
  rig.clock->run_until_idle();
  rig.stop();
  EXPECT_TRUE(mic->stopped());
  EXPECT_EQ(rig.gateway()->take_commands(), (Strings{"audio:320:7", "commit"}));
  EXPECT_EQ(rig.sounds->played(), (Strings{"start:click", "stop:click"}));
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing"}));
  EXPECT_TRUE(rig.core->dictating.load());  // still set while Finishing

  // A second stop, and a stop without a session, do nothing.
  rig.stop();
  // The earlier entries are expected again, so the list covers the whole session and a second
  // "commit" would show at its end.
  EXPECT_EQ(rig.gateway()->take_commands(), (Strings{"audio:320:7", "commit"}));
  EXPECT_EQ(rig.states().size(), 2u);
}

TEST(SessionCancel, RemovesTheSessionInEitherPhaseAndShowsIdleAtOnce) {
  for (bool finishing : {false, true}) {
    SCOPED_TRACE(finishing ? "finishing" : "recording");
    ControllerRig r;
    r.start();
    // Sets the hotkey state as if a press were latched and a tap pending. If the cancel did not
    // clear it, the next key press would be read against a dictation that no longer exists.
    r.hotkeys->press.with([](hotkey::HotkeyPressState& s) {
      s.latched = true;
      s.tap_pending = true;
    });
    if (finishing) r.stop();
    auto mic = r.capture->last();
    r.cancel();
    EXPECT_TRUE(mic->stopped());
    // When finishing, the stop has already ended the capture, so the cancel must not stop it a
    // second time.
    EXPECT_EQ(mic->stops(), 1);
    Strings expected = finishing ? Strings{"commit", "cancel", "end"} : Strings{"cancel", "end"};
    EXPECT_EQ(r.gateway()->take_commands(), expected);
    EXPECT_EQ(r.states().back(), "idle");
    EXPECT_FALSE(r.core->dictating.load());
    EXPECT_FALSE(r.holds_session());
    EXPECT_FALSE(r.hotkeys->press.snapshot().latched);
    EXPECT_FALSE(r.hotkeys->press.snapshot().tap_pending);
    EXPECT_FALSE(r.core->overlay_visible.load());
    // The session's command sender is released: with the forwarder gone the queue closes.
    EXPECT_TRUE(r.gateway()->commands_closed());
    // The watchdog of a cancelled session does nothing.
    r.advance(20s);
    EXPECT_EQ(count(r.states(), "idle"), 1u);
    EXPECT_EQ(count(r.states(), "error:session_timeout"), 0u);
  }
}

// The capture can hand over one more frame, here 9, while it is being stopped. The commit has to
// wait for it, or the end of the speech would be missing from the transcript.
TEST_F(SessionLifecycle, TheCommitFollowsTheCapturesLastFrame) {
  rig.capture->tail_on_stop = 9;
  rig.start();
  rig.capture->last()->frame(8);
  rig.stop();
  EXPECT_EQ(rig.gateway()->take_commands(), (Strings{"audio:320:8", "audio:320:9", "commit"}));
}

TEST_F(SessionLifecycle, CancelWithoutSessionEmitsNothing) {
  rig.cancel();
  EXPECT_TRUE(rig.shell->emitted().empty());
}

// The watchdog runs for 15 seconds from the stop. On expiry it shows a retryable error, sends
// "end" and frees the slot, and "idle" comes 1800 ms later.
TEST_F(SessionLifecycle, WatchdogTimesOutAFinishingSession) {
  rig.start();
  rig.stop();
  rig.advance(14999ms);
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing"}));
  rig.advance(1ms);
  EXPECT_EQ(rig.state_payloads().back(),
            R"({"state":"error","message":"session_timeout","retryable":true})");
  EXPECT_FALSE(rig.holds_session());
  EXPECT_FALSE(rig.core->dictating.load());
  EXPECT_EQ(rig.gateway()->take_commands(), (Strings{"commit", "end"}));
  EXPECT_EQ(logs.with("transcription timed out gen=1").size(), 1u);
  rig.advance(1799ms);
  EXPECT_EQ(count(rig.states(), "idle"), 0u);
  rig.advance(1ms);
  EXPECT_EQ(rig.states().back(), "idle");
}

TEST_F(SessionLifecycle, AFinalInTimeKeepsTheWatchdogFromActing) {
  rig.start();
  rig.stop();
  rig.advance(3s);
  rig.report(StreamEvent::Final{"klart", false});
  rig.advance(1s);  // "idle" 900 ms after the final
  rig.start();      // a newer session: the old watchdog finds another id
  // The old watchdog comes due 11 seconds into this step, since 4 of its 15 seconds have already
  // passed. It must not time out the newer session.
  rig.advance(20s);
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing", "injected", "idle", "listening"}));
  EXPECT_TRUE(rig.holds_session());
}

TEST_F(SessionLifecycle, IdleOfAnEndedSessionIsSuppressedWhileANewOneRuns) {
  rig.start();
  rig.stop();
  rig.report(StreamEvent::Error{"QUOTA_EXCEEDED", "m", false});  // idle due in 1800 ms
  // Leaves 1300 ms before the old "idle" is due, so it falls within the new session's run.
  rig.advance(500ms);
  rig.start();
  rig.advance(5s);
  EXPECT_EQ(count(rig.states(), "idle"), 0u);
  EXPECT_TRUE(rig.core->dictating.load());
}

// A preview and a dictation both need the microphone, so a start stops the preview first, before
// looking at the slot.
TEST_F(SessionLifecycle, StartStopsARunningPreviewEvenWhenASessionExists) {
  core::start_mic_preview(*rig.core);
  auto preview = rig.capture->last();
  rig.start();
  EXPECT_TRUE(preview->stopped());
  // One capture for the preview and one for the dictation.
  EXPECT_EQ(rig.capture->count(), 2u);

  // While a session exists the start returns after stopping a new preview.
  rig.core->dictating = false;  // a preview can only start while no dictation runs
  core::start_mic_preview(*rig.core);
  // Restored so that the start meets the same state as during a real session; the session itself
  // has stayed in the slot.
  rig.core->dictating = true;
  auto second_preview = rig.capture->last();
  rig.start();
  EXPECT_TRUE(second_preview->stopped());
  EXPECT_EQ(rig.core->session_epoch.load(), 1u);
}

TEST_F(SessionLifecycle, ToggleStopsARecordingSessionAndStartsOtherwise) {
  rig.run(core::toggle_dictation(rig.core));
  EXPECT_TRUE(rig.holds_session());
  rig.run(core::toggle_dictation(rig.core));
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing"}));
}

TEST(GatewayUrl, EnvironmentValueWhenValidAndNotBlank) {
  struct Row {
    const char* name;
    const char* env;
    const char* expected;
  };
  const char* builtin = "wss://built.in/v1/stream";
  const Row rows[] = {
      {"unset", nullptr, builtin},
      {"empty", "", builtin},
      {"white space only", " \t\u3000\n", builtin},
      {"not UTF-8", "ws://h\xff/v1/stream", builtin},
      {"overlong UTF-8", "ws://h\xc0\xaf/", builtin},
      {"set", "ws://127.0.0.1:9/v1/stream", "ws://127.0.0.1:9/v1/stream"},
      {"surrounding blanks kept", " ws://h/v1/stream ", " ws://h/v1/stream "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::gateway_url(row.env, builtin), row.expected);
  }
}

TEST_F(SessionLifecycle, GatewayUrlIsReadAtEveryStart) {
  ::setenv("QUILLOR_GATEWAY_URL", "ws://127.0.0.1:1/v1/stream", 1);
  rig.start();
  // Needed because a start does nothing while a session holds the slot.
  rig.cancel();
  ::unsetenv("QUILLOR_GATEWAY_URL");
  rig.start();
  EXPECT_EQ(rig.streams->session(0)->config.url, "ws://127.0.0.1:1/v1/stream");
  EXPECT_EQ(rig.streams->session(1)->config.url, "wss://gateway.test/v1/stream");
}

// Sorting must be stable, so that terms of equal weight keep the order of the cache, and the cut
// to 50 comes after sorting.
TEST(KeyTerms, HighestWeightsFirstEqualWeightsInCacheOrderAtMost50) {
  std::vector<auth::WordlistEntry> list;
  // Weights cycle through 0, 1 and 2, giving twenty terms of each.
  for (int i = 0; i < 60; ++i) list.push_back({"t" + std::to_string(i), (i % 3) * 1.0});
  list.push_back({"", 5.0});  // an empty term is passed on like any other
  const auto terms = core::select_keyterms(list);
  ASSERT_EQ(terms.size(), 50u);
  EXPECT_EQ(terms[0], "");
  EXPECT_EQ(terms[1], "t2");
  EXPECT_EQ(terms[2], "t5");
  EXPECT_EQ(terms[20], "t59");  // the twenty weight-2 entries end here
  EXPECT_EQ(terms[21], "t1");
  EXPECT_EQ(terms[41], "t0");  // then weight 0 in cache order
  // Position 0 holds the empty term, 1 to 20 weight 2 and 21 to 40 weight 1. That leaves nine
  // places for weight 0: t0, t3 and so on up to t24.
  EXPECT_EQ(terms[49], "t24");
}

// The limit of 500 counts accepted entries, not distinct triggers: a duplicate uses up a place
// even though it only replaces a value.
TEST(Snippets, BlankTriggersSkippedUncountedLaterDuplicateWins) {
  std::vector<auth::Snippet> list;
  list.push_back({"  ", "blank", ""});
  list.push_back({"mvh", "Med vänliga hälsningar", ""});
  list.push_back({"\t", "blank", ""});
  // With the first "mvh" this makes 499 counted entries; the two blank triggers before it do not
  // count.
  for (int i = 0; i < 498; ++i) list.push_back({"s" + std::to_string(i), "e", ""});
  list.push_back({"mvh", "later", "label"});  // the 500th counted: taken, and wins
  list.push_back({"extra", "beyond 500", ""});
  list.push_back({" pad ", "x", ""});
  const auto map = core::select_snippets(list);
  // 500 entries were taken, but "mvh" was among them twice, so 499 keys remain. " pad " is not
  // blank, but it comes after the limit.
  EXPECT_EQ(map.size(), 499u);
  EXPECT_EQ(map.at("mvh"), "later");
  EXPECT_FALSE(map.contains("extra"));
  EXPECT_FALSE(map.contains("  "));
}

TEST_F(SessionLifecycle, StartSendsTheCachesSelection) {
  rig.account->set_wordlist({{"a", 1.0}, {"b", 3.0}, {"c", 3.0}});
  rig.account->set_snippets({{"z", "zz", ""}, {" ", "blank", ""}, {"a", "aa", ""}});
  rig.start();
  // "b" and "c" share the highest weight and keep their cache order; "a" comes last although it
  // was first in the cache.
  EXPECT_EQ(rig.gateway()->config.keyterms, (Strings{"b", "c", "a"}));
  EXPECT_EQ(rig.gateway()->config.snippets,
            (std::map<std::string, std::string>{{"a", "aa"}, {"z", "zz"}}));
}

}  // namespace
}  // namespace quillor::testing
