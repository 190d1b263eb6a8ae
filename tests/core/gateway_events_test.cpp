/*
 * Feeds gateway stream events, microphone frames and capture failures to a controller running on a
 * hand-advanced clock, then checks the states shown, the commands sent to the gateway, the text
 * handed to the injection runner and the log. A test starts a session, may stop or cancel it,
 * reports events and then moves time on to find the follow-up state. What an event does depends on
 * whether its session still holds the slot, and whether it is recording or finishing. Deadlines
 * are probed one millisecond early and then crossed, so a changed delay fails on one side or the
 * other.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "controller_rig.hpp"

namespace quillor::testing {
namespace {

using fakes::FakeInjectionRunner;
using Strings = std::vector<std::string>;

// Counts exact matches over the whole history. A check of the last state alone would miss an
// "idle" that appeared too early and was then overwritten.
std::size_t count(const Strings& v, const std::string& s) {
  return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

// Runs each row twice, once with the session still recording and once after a stop. The outcome
// shown is the same in both; only what follows differs.
TEST(FinalTranscript, OutcomeStateThenRelistenWhileRecordingOrIdleWhileFinishing) {
  struct Row {
    const char* name;
    bool delete_last;
    FakeInjectionRunner::FinalRun run;
    const char* payload;
    // Null means the row makes no claim about an outcome line in the log; the check below is then
    // skipped.
    const char* log;
  };
  const Row rows[] = {
      {"written", false, FakeInjectionRunner::written("clipboard"), R"({"state":"injected"})",
       nullptr},
      {"delete-last", true, FakeInjectionRunner::nothing_written(),
       R"({"state":"command","command":"stryk det"})", nullptr},
      {"failed", false, FakeInjectionRunner::failed("all injection methods failed"),
       R"({"state":"error","message":"injection_failed","retryable":false})",
       "injection failed: all injection methods failed: keystroke: no keyboard"},
      {"task ended without result", false, FakeInjectionRunner::task_failed("task panicked"),
       R"({"state":"error","message":"injection_failed","retryable":false})",
       "injection task failed: task panicked"},
  };
  for (const auto& row : rows) {
    for (bool finishing : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (finishing ? ", finishing" : ", recording"));
      ControllerRig rig;
      LogLines logs;
      // Set before the start, and expected further down as "microsoft word": the injection runner
      // receives the application name in lower case.
      rig.frontmost->set("Microsoft Word");
      rig.start();
      if (finishing) rig.stop();
      // The result has to be scripted before the event is reported, because handling the final is
      // what runs the injection.
      rig.injection->script_final(row.run);
      rig.report(StreamEvent::Final{"Hej på dig", row.delete_last});

      // An assertion that stops the test here, since the next check indexes the first call.
      ASSERT_EQ(rig.injection->calls().size(), 1u);
      EXPECT_EQ(rig.injection->calls()[0],
                (FakeInjectionRunner::Call{row.delete_last ? "delete_last" : "final",
                                           "microsoft word", "Hej på dig"}));
      EXPECT_EQ(rig.state_payloads().back(), row.payload);
      if (row.log) {
        EXPECT_EQ(logs.with(row.log).size(), 1u);
      }
      EXPECT_TRUE(logs.with("Hej").empty());  // transcripts never reach the log

      if (!finishing) {
        EXPECT_TRUE(rig.holds_session());
        // The outcome stays up for 700 ms: at 699 ms it is still the last state, and one
        // millisecond later "listening" returns at level 0.0.
        rig.advance(699ms);
        EXPECT_EQ(rig.state_payloads().back(), row.payload);
        rig.advance(1ms);
        EXPECT_EQ(rig.state_payloads().back(), R"({"state":"listening","level":0.0})");
        // A final that arrives while recording sends the gateway nothing, so the same session can
        // go on dictating.
        EXPECT_EQ(rig.gateway()->take_commands(), Strings{});
      } else {
        EXPECT_FALSE(rig.holds_session());
        EXPECT_FALSE(rig.core->dictating.load());
        // "commit" comes from the stop and "end" from the final, which closes a session that was
        // already finishing.
        EXPECT_EQ(rig.gateway()->take_commands(), (Strings{"commit", "end"}));
        rig.advance(899ms);
        // The wait here is 900 ms, not the 700 ms of the recording case, and it leads to "idle"
        // with the overlay hidden.
        EXPECT_EQ(count(rig.states(), "idle"), 0u);
        rig.advance(1ms);
        EXPECT_EQ(rig.states().back(), "idle");
        EXPECT_FALSE(rig.core->overlay_visible.load());
      }
    }
  }
}

// Retryable and non-retryable errors go through one session in turn, which shows that the first
// kind leaves it usable for the second.
TEST(GatewayEvents, ErrorsShowTheCodeInLowerCaseAndNonRetryableOnesEndTheSession) {
  ControllerRig rig;
  rig.start();
  // The payload carries the code in lower case; the explanatory text "try later" does not appear
  // in it.
  rig.report(StreamEvent::Error{"PROVIDER_UNAVAILABLE", "try later", true});
  EXPECT_EQ(rig.state_payloads().back(),
            R"({"state":"error","message":"provider_unavailable","retryable":true})");
  EXPECT_TRUE(rig.holds_session());
  // Five seconds is well past the 1800 ms after which an ended session shows "idle", so a wrongly
  // scheduled one would have surfaced.
  rig.advance(5s);
  EXPECT_EQ(count(rig.states(), "idle"), 0u);

  rig.report(StreamEvent::Error{"QUOTA_EXCEEDED", "no minutes left", false});
  EXPECT_EQ(rig.state_payloads().back(),
            R"({"state":"error","message":"quota_exceeded","retryable":false})");
  EXPECT_FALSE(rig.holds_session());
  // There is no "commit" before the "end": the session was never stopped by the user, so no
  // transcript is asked for.
  EXPECT_EQ(rig.gateway()->take_commands(), Strings{"end"});
  rig.advance(1799ms);
  EXPECT_EQ(count(rig.states(), "idle"), 0u);
  rig.advance(1ms);
  EXPECT_EQ(rig.states().back(), "idle");

  // The task goes on after the error and still ends on Closed, with nothing more to show.
  rig.gateway()->close();
  // Long enough for a second "idle" to appear if Closed treated the already ended session as its
  // own; the count must stay at one.
  rig.advance(5s);
  EXPECT_EQ(count(rig.states(), "idle"), 1u);
}

// While recording, Ready clears the reconnecting message by showing "listening" again.
TEST(GatewayEvents, ReconnectingThenReadyWhileRecording) {
  ControllerRig rig;
  rig.start();
  rig.report(StreamEvent::Reconnecting{});
  EXPECT_EQ(rig.state_payloads().back(),
            R"({"state":"error","message":"reconnecting","retryable":true})");
  rig.report(StreamEvent::Ready{});
  EXPECT_EQ(rig.state_payloads().back(), R"({"state":"listening","level":0.0})");
  // The full list of states also proves that the reconnecting error scheduled no "idle" for a
  // session that still holds the slot.
  rig.advance(5s);
  EXPECT_EQ(rig.states(), (Strings{"listening", "error:reconnecting", "listening"}));

  rig.stop();
  rig.report(StreamEvent::Ready{});  // after the stop: nothing
  // If Ready were honoured here, "listening" would cover "transcribing" although the microphone
  // has already been stopped.
  EXPECT_EQ(rig.states().back(), "transcribing");
}

TEST(GatewayEvents, ClosedFinishesASessionStillInTheSlotWithIdleAfter200ms) {
  ControllerRig rig;
  rig.start();
  rig.gateway()->close();
  // Handles the queued Closed without moving the clock, so the 200 ms below are measured from the
  // moment the session ended.
  rig.clock->run_until_idle();
  EXPECT_FALSE(rig.holds_session());
  EXPECT_EQ(rig.gateway()->take_commands(), Strings{"end"});
  EXPECT_EQ(rig.states(), Strings{"listening"});  // no state of its own
  rig.advance(199ms);
  EXPECT_EQ(rig.states(), Strings{"listening"});
  rig.advance(1ms);
  EXPECT_EQ(rig.states(), (Strings{"listening", "idle"}));
}

// The final has already taken the session out of the slot, so Closed must not add its own "idle"
// to the one that follows the final.
TEST(GatewayEvents, ClosedAfterTheFinalEndedTheSessionAddsNothing) {
  ControllerRig rig;
  rig.start();
  rig.stop();
  rig.report(StreamEvent::Final{"klart", false});
  rig.gateway()->close();
  rig.advance(5s);
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing", "injected", "idle"}));
}

// Differs from Closed: when the event queue just ends, the session stays in the slot and no state
// is emitted, even after five seconds.
TEST(GatewayEvents, QueueEndWithoutClosedEndsTheTaskQuietly) {
  ControllerRig rig;
  rig.start();
  rig.gateway()->drop_events();
  rig.advance(5s);
  EXPECT_EQ(rig.states(), Strings{"listening"});
  EXPECT_TRUE(rig.holds_session());
}

// The two outputs exclude each other. With live text off a partial goes to the pages and nothing
// is typed; with it on the text is typed and no transcript is emitted.
TEST(Partials, ShownAsTranscriptsWithLiveTextOffTypedWithItOn) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live text on" : "live text off");
    ControllerRig rig;
    rig.set([&](Settings& s) { s.live_text = live; });
    rig.start();
    rig.report(StreamEvent::Partial{"hej"});
    rig.report(StreamEvent::Partial{"hej \"du\""});
    // The second partial contains quotation marks, which the expected payload has escaped, so the
    // text must pass through JSON encoding.
    const auto transcripts = rig.shell->payloads("dictation://transcript");
    if (!live) {
      EXPECT_EQ(transcripts, (Strings{R"({"partial":"hej"})", R"({"partial":"hej \"du\""})"}));
      EXPECT_TRUE(rig.injection->calls().empty());
    } else {
      EXPECT_TRUE(transcripts.empty());
      ASSERT_EQ(rig.injection->calls().size(), 2u);
      // No test step chose an application, so "notepad" is what the rig supplies by default.
      EXPECT_EQ(rig.injection->calls()[1],
                (FakeInjectionRunner::Call{"partial", "notepad", "hej \"du\""}));
    }
    EXPECT_EQ(rig.states(), Strings{"listening"});
  }
}

// Covers both ways a live typing run can go wrong: it returns an error, or its task ends with no
// result at all. Both give the same retryable error, whereas a failed final is reported as not
// retryable.
TEST(Partials, LiveTypingFailureIsRetryableAndTheSessionGoesOn) {
  for (bool task_failed : {false, true}) {
    SCOPED_TRACE(task_failed ? "task failed" : "typing failed");
    ControllerRig rig;
    LogLines logs;
    rig.set([](Settings& s) { s.live_text = true; });
    rig.start();
    rig.injection->script_partial(
        task_failed ? FakeInjectionRunner::PartialRun{std::nullopt, "cancelled"}
                    : FakeInjectionRunner::PartialRun{Result<void>(Err("keyboard gone")), {}});
    rig.report(StreamEvent::Partial{"hej"});
    EXPECT_EQ(rig.state_payloads().back(),
              R"({"state":"error","message":"injection_failed","retryable":true})");
    EXPECT_TRUE(rig.holds_session());
    EXPECT_TRUE(logs.with("injection").empty());  // nothing is logged for live typing
    rig.advance(5s);
    EXPECT_EQ(count(rig.states(), "idle"), 0u);
  }
}

// With live text on, both partials and finals use the injection runner, so its calls show the
// order and the overlap of event handling.
TEST(GatewayEvents, EventsAreHandledOneAtATimeInOrder) {
  ControllerRig rig;
  rig.set([](Settings& s) { s.live_text = true; });
  // Gives each injection a length in time. Without it the three events would be done at once and
  // nothing would show that one waits for another.
  rig.injection->duration = 100ms;
  rig.start();
  // All three events are put on the gateway's queue before the clock runs, so they are waiting
  // together when handling begins.
  rig.gateway()->report(StreamEvent::Partial{"ett"});
  rig.gateway()->report(StreamEvent::Final{"ett två", false});
  rig.gateway()->report(StreamEvent::Partial{"tre"});
  rig.clock->run_until_idle();
  // A call is recorded when it starts: the first at 0 ms, the second at 100 ms and the third at
  // 200 ms. Overlapping handling would show more than one call here.
  EXPECT_EQ(rig.injection->calls().size(), 1u);
  rig.advance(100ms);
  EXPECT_EQ(rig.injection->calls().size(), 2u);
  rig.advance(100ms);
  ASSERT_EQ(rig.injection->calls().size(), 3u);
  EXPECT_EQ(rig.injection->calls()[1].kind, "final");
  EXPECT_EQ(rig.injection->calls()[2].text, "tre");
}

TEST(AudioForwarding, FramesInCaptureOrderLevelsAsListeningWhileDictating) {
  ControllerRig rig;
  rig.start();
  // The capture exists only once the session has started, so it is fetched after the start.
  auto mic = rig.capture->last();
  mic->frame(1);
  mic->level(0.25f);
  mic->frame(2);
  mic->frame(3);
  rig.clock->run_until_idle();
  // The last part of each entry is the number passed to frame(). The level reported between frames
  // 1 and 2 becomes a state, not a command, and does not disturb their order.
  EXPECT_EQ(rig.gateway()->take_commands(), (Strings{"audio:320:1", "audio:320:2", "audio:320:3"}));
  EXPECT_EQ(rig.state_payloads().back(), R"({"state":"listening","level":0.25})");

  // After the stop the capture's channel is closed and the forwarder lets go of its sender; the
  // queue closes once the session's own sender goes too.
  rig.stop();
  rig.report(StreamEvent::Final{"x", false});
  EXPECT_EQ(rig.gateway()->take_commands().back(), "end");
  EXPECT_TRUE(rig.gateway()->commands_closed());
}

// ---- mended faults ------------------------------------------------------------------------

TEST(LateTranscripts, AFinalAfterCancelIsNotWrittenAnywhere) {
  for (bool live : {false, true}) {
    SCOPED_TRACE(live ? "live text on" : "live text off");
    ControllerRig rig;
    rig.set([&](Settings& s) { s.live_text = live; });
    rig.start();
    rig.stop();
    rig.cancel();
    rig.report(StreamEvent::Partial{"sent"});
    rig.report(StreamEvent::Final{"sent text", false});
    rig.advance(5s);
    EXPECT_TRUE(rig.injection->calls().empty());
    EXPECT_TRUE(rig.shell->payloads("dictation://transcript").empty());
    EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing", "idle"}));
    EXPECT_FALSE(rig.core->overlay_visible.load());
  }
}

// Unlike a cancel, a time-out does not discard the text. A final that comes later is still
// written, and its state gets its own "idle" 900 ms on.
TEST(LateTranscripts, AFinalAfterTheTimeOutIsWrittenAndIdleFollows) {
  ControllerRig rig;
  rig.start();
  rig.stop();
  rig.advance(15s + 1800ms);  // timed out, and its "idle" shown
  rig.advance(10s);
  rig.report(StreamEvent::Final{"sent men skrivet", false});
  EXPECT_EQ(rig.injection->calls().size(), 1u);
  EXPECT_EQ(rig.states().back(), "injected");
  rig.advance(899ms);
  EXPECT_EQ(rig.states().back(), "injected");
  rig.advance(1ms);
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing", "error:session_timeout", "idle",
                                   "injected", "idle"}));
  EXPECT_FALSE(rig.core->overlay_visible.load());
}

TEST(LateTranscripts, AFinalOfAnOldSessionLeavesTheNewOneAlone) {
  ControllerRig rig;
  rig.start();
  rig.stop();
  // Lets the time-out's "idle" appear before the new session starts, so the count of one below
  // refers to that one alone.
  rig.advance(15s + 1800ms);
  // Kept before the second start, because afterwards gateway() returns the new session's stream.
  auto old_gateway = rig.gateway();
  rig.start();
  old_gateway->report(StreamEvent::Final{"gammalt", false});
  rig.advance(5s);
  // Written (a timed-out session's late final still counts), but no "idle" over the running one.
  EXPECT_EQ(rig.states().back(), "injected");
  EXPECT_EQ(count(rig.states(), "idle"), 1u);
  EXPECT_TRUE(rig.holds_session());
}

// For a session in the slot these two errors stay up without a timer. Once it has left, nothing
// else would clear them, so "idle" follows after 1800 ms.
TEST(LateEvents, AStateForASessionThatLeftTheSlotIsFollowedByIdle) {
  ControllerRig rig;
  rig.start();
  rig.cancel();
  rig.report(StreamEvent::Reconnecting{});
  rig.report(StreamEvent::Error{"INTERNAL", "x", true});
  rig.advance(1799ms);
  EXPECT_EQ(rig.states().back(), "error:internal");
  rig.advance(1ms);
  EXPECT_EQ(rig.states().back(), "idle");
  EXPECT_FALSE(rig.core->overlay_visible.load());
}

TEST(CaptureFailure, WhileRecordingEndsTheSessionWithMicrophoneUnavailable) {
  ControllerRig rig;
  LogLines logs;
  rig.start();
  auto mic = rig.capture->last();
  // Queued ahead of the failure, so it must still reach the gateway before "end".
  mic->frame(5);
  mic->fail("stream error: device disconnected");
  rig.clock->run_until_idle();
  EXPECT_EQ(rig.state_payloads().back(),
            R"({"state":"error","message":"microphone_unavailable","retryable":false})");
  EXPECT_FALSE(rig.holds_session());
  EXPECT_FALSE(rig.core->dictating.load());
  // There is no "commit": losing the microphone ends the session without asking for a transcript.
  EXPECT_EQ(rig.gateway()->take_commands(), (Strings{"audio:320:5", "end"}));
  EXPECT_EQ(logs.with("audio capture failed: stream error: device disconnected").size(), 1u);
  rig.advance(1799ms);
  EXPECT_EQ(count(rig.states(), "idle"), 0u);
  rig.advance(1ms);
  EXPECT_EQ(rig.states().back(), "idle");
  // The hotkey can start the next dictation.
  rig.start();
  EXPECT_TRUE(rig.holds_session());
}

// Forces the order stop, then failure, by making both wait for the slot's lock. A failure that
// finds the session already finishing must leave it alone, since the audio is committed and the
// final is still due.
TEST(CaptureFailure, AfterTheCommitTheSessionStillWaitsForItsFinal) {
  ControllerRig rig;
  rig.start();
  {
    // The stop gets the slot first; the failure, already queued, is handled after it.
    auto held = rig.core->session_slot.try_lock();
    // Spawned as a task because the stop cannot complete while this test holds the slot.
    rig.core->spawn(core::stop_dictation(rig.core));
    rig.clock->run_until_idle();
    rig.capture->last()->fail("stream error");
    rig.clock->run_until_idle();
  }
  // The lock was released at the end of the block above; now the stop gets the slot, then the
  // failure.
  rig.clock->run_until_idle();
  EXPECT_TRUE(rig.holds_session());
  EXPECT_EQ(rig.states(), (Strings{"listening", "transcribing"}));
  rig.report(StreamEvent::Final{"text", false});
  EXPECT_EQ(rig.states().back(), "injected");
}

}  // namespace
}  // namespace quillor::testing
