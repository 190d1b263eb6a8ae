/*
 * Sends simulated presses, releases and waits through the hotkey handling and checks the session
 * phase and the counts of starts and stops. In push mode a hold of 400 ms or more ends dictation
 * at the release, while a shorter one is a tap whose timer ends it 400 ms later unless a second
 * press latches it first. The press state carries flags such as held, latched and starting between
 * events, so the order and spacing of the steps select the case under test. Table rows get a new
 * core_, which keeps counts and press state from leaking into the next row.
 */
#include <gtest/gtest.h>

#include "hotkey_fixture.hpp"

namespace quillor::hotkey::testing {
namespace {

using PressHandling = HotkeyFixture;

TEST_F(PressHandling, HoldOfExactlyTheThresholdIsLongAndOneLessIsATap) {
  struct Row {
    const char* name;
    Clock::duration hold;
    // True when the release itself must end the session, false when that is left to the tap timer.
    bool stops_at_release;
  };
  const Row rows[] = {
      {"400 ms is a long hold", 400ms, true},
      {"399 ms is a tap", 399ms, false},
      {"a long hold", 2s, true},
      {"an instant tap", 0ms, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core_ = std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
    press();
    ASSERT_EQ(core_->phase(), Phase::recording);
    wait(row.hold);
    release();
    if (row.stops_at_release) {
      EXPECT_EQ(core_->stops(), 1);
      EXPECT_EQ(core_->phase(), Phase::none);
      continue;
    }
    // A tap keeps dictating until the timer, 400 ms after the release.
    EXPECT_EQ(core_->stops(), 0);
    // The timer counts from the release, not from the press. For the 399 ms row the session must
    // still record at 798 ms and stop at 799 ms.
    wait(399ms);
    EXPECT_EQ(core_->phase(), Phase::recording);
    wait(1ms);
    EXPECT_EQ(core_->stops(), 1);
    EXPECT_EQ(core_->phase(), Phase::none);
  }
}

TEST_F(PressHandling, DoubleTapLatchesUntilTheNextPress) {
  press();
  wait(100ms);
  release();
  // The first tap was released at 100 ms, so its timer is due at 500 ms. This wait ends at 400 ms,
  // in time for the second press to latch.
  wait(300ms);
  press();  // second press within 400 ms of the tap: latched
  wait(100ms);
  release();
  // Long enough for the first tap's timer and one armed by the second release to run out, so a
  // latch that failed to hold off either would show as a stop.
  wait(5s);
  EXPECT_EQ(core_->phase(), Phase::recording);
  EXPECT_EQ(core_->stops(), 0);
  EXPECT_TRUE(core_->press_state().snapshot().latched);

  press();  // unlatch and stop
  EXPECT_EQ(core_->stops(), 1);
  EXPECT_EQ(core_->phase(), Phase::none);
  EXPECT_FALSE(core_->press_state().snapshot().latched);
  // The release that belongs to the unlatching press must not begin or end anything.
  release();
  wait(1s);
  EXPECT_EQ(core_->starts(), 1);
}

TEST_F(PressHandling, PressAfterTheTapWindowStartsAnew) {
  press();
  release();
  // Exactly 400 ms already belongs to the timer, so the next press finds no session to latch and
  // has to start one.
  wait(400ms);  // the tap's timer stopped it
  ASSERT_EQ(core_->phase(), Phase::none);
  press();
  EXPECT_EQ(core_->starts(), 2);
  EXPECT_EQ(core_->phase(), Phase::recording);
}

TEST_F(PressHandling, ToggleModeStartsAndStopsOnPressesOnly) {
  press(true);
  EXPECT_EQ(core_->phase(), Phase::recording);
  // In push mode 50 ms would be a tap and the following 2 s would see its timer fire. In toggle
  // mode the release must arm no timer.
  wait(50ms);
  release(true);
  wait(2s);
  EXPECT_EQ(core_->phase(), Phase::recording);
  press(true);
  EXPECT_EQ(core_->phase(), Phase::none);
  release(true);
  EXPECT_EQ(core_->starts(), 1);
  EXPECT_EQ(core_->stops(), 1);
}

TEST_F(PressHandling, RepeatedPressesWhileHeldChangeNothing) {
  for (bool toggle : {false, true}) {
    SCOPED_TRACE(toggle ? "toggle" : "push");
    core_ = std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
    press(toggle);
    // The repeats come within 200 ms of the press. One mistaken for a new press would end the
    // session in toggle mode.
    for (int i = 0; i < 5; ++i) {
      wait(40ms);
      press(toggle);
    }
    EXPECT_EQ(core_->starts(), 1);
    EXPECT_EQ(core_->stops(), 0);
    EXPECT_EQ(core_->phase(), Phase::recording);
  }
}

TEST_F(PressHandling, ReleasesThatEndNothingOnlyClearHeld) {
  // Without a session.
  release();
  EXPECT_TRUE(core_->calls().empty());
  // In toggle mode.
  press(true);
  release(true);
  // A press that arrives while held is set counts as a repeat, so toggle mode must clear the flag
  // too or the next real press would be lost.
  EXPECT_FALSE(core_->press_state().snapshot().held);
  EXPECT_EQ(core_->stops(), 0);
}

TEST_F(PressHandling, ReleaseWithoutAPressTimeIsALongHold) {
  press();
  // The session keeps running but the time of the press is forgotten. With no hold to measure, the
  // release stops at once instead of waiting for a second tap.
  core_->press_state().reset();  // as a settings change does
  release();
  EXPECT_EQ(core_->stops(), 1);
  EXPECT_EQ(core_->phase(), Phase::none);
}

TEST_F(PressHandling, PressWhileTheSessionFinishesStartsNothing) {
  // Keeps the session in the finishing phase after a stop until finish() is called.
  core_->finish_on_stop = false;
  press();
  wait(500ms);
  release();
  ASSERT_EQ(core_->phase(), Phase::finishing);
  press();
  wait(100ms);
  release();
  // The ignored press was held for only 100 ms, so this wait would expose a tap timer armed by
  // mistake.
  wait(1s);
  EXPECT_EQ(core_->starts(), 1);
  EXPECT_EQ(core_->phase(), Phase::finishing);
  core_->finish();
  press();
  EXPECT_EQ(core_->starts(), 2);
}

TEST_F(PressHandling, TapTimerAfterTheSessionEndedDoesNothing) {
  press();
  release();  // tap: timer waiting
  // Cancelling ends the session without a stop. The timer, still due 400 ms after the release,
  // must notice that there is nothing left to end.
  core_->spawn(core_->cancel_dictation());
  clock_.run_until_idle();
  ASSERT_EQ(core_->phase(), Phase::none);
  wait(1s);
  EXPECT_EQ(core_->stops(), 0);
}

TEST_F(PressHandling, ResetDefusesAWaitingTapTimer) {
  press();
  release();
  // The session is still recording here, so it is the reset alone that keeps the waiting timer
  // from stopping it.
  core_->press_state().reset();
  wait(1s);
  EXPECT_EQ(core_->stops(), 0);
  EXPECT_EQ(core_->phase(), Phase::recording);
}

// The microphone takes a while to open; a release in that time must not be lost.
TEST_F(PressHandling, ReleaseDuringTheStartIsCarriedOutOnceTheSessionExists) {
  struct Row {
    const char* name;
    Clock::duration start_delay;
    Clock::duration hold;
    Clock::duration stop_after_start;  // after the start completed
  };
  const Row rows[] = {
      {"long hold released while starting: stop at once", 1s, 500ms, 0ms},
      {"tap released while starting: stop after the tap window", 300ms, 100ms, 400ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core_ = std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
    core_->start_delay = row.start_delay;
    const auto t0 = clock_.now();
    press();
    wait(row.hold);
    release();
    ASSERT_EQ(core_->phase(), Phase::none) << "still starting";
    EXPECT_EQ(core_->stops(), 0);
    // Waits just the rest of the start: 500 ms in the first row, 200 ms in the second.
    wait(t0 + row.start_delay - clock_.now());
    // A stop carried over from a long hold runs as the start completes, so recording is never seen
    // here. For the tap the window counts from the completed start: it opens at 300 ms and stops
    // at 700 ms, not at 500 ms as the release at 100 ms would suggest.
    ASSERT_EQ(core_->phase(), row.stop_after_start == 0ms ? Phase::none : Phase::recording);
    if (row.stop_after_start > 0ms) {
      wait(row.stop_after_start - 1ms);
      EXPECT_EQ(core_->phase(), Phase::recording);
      wait(1ms);
    }
    EXPECT_EQ(core_->stops(), 1);
    EXPECT_EQ(core_->phase(), Phase::none);
    EXPECT_FALSE(core_->press_state().snapshot().starting);
  }
}

// Both taps fall inside the 1 s start, with presses at 0 and 200 ms. The latch has to be
// remembered until the session exists, and the second press must not start another one.
TEST_F(PressHandling, DoubleTapDuringTheStartLatches) {
  core_->start_delay = 1s;
  press();
  wait(100ms);
  release();
  wait(100ms);
  press();
  wait(100ms);
  release();
  wait(5s);
  EXPECT_EQ(core_->phase(), Phase::recording);
  EXPECT_EQ(core_->stops(), 0);
  EXPECT_EQ(core_->starts(), 1);
  press();
  EXPECT_EQ(core_->phase(), Phase::none);
}

TEST_F(PressHandling, ReleaseDuringAFailedStartLeavesNothingBehind) {
  core_->start_delay = 1s;
  core_->start_succeeds = false;
  press();
  wait(500ms);
  release();
  // The start fails at 1 s, after the release at 500 ms has already asked for a stop. That request
  // must go with the failed start, or it could end the next session.
  wait(1s);
  EXPECT_EQ(core_->stops(), 0);
  const auto s = core_->press_state().snapshot();
  EXPECT_FALSE(s.starting);
  EXPECT_FALSE(s.stop_after_start);
  core_->start_succeeds = true;
  press();
  wait(1s);
  EXPECT_EQ(core_->starts(), 2);
  EXPECT_EQ(core_->phase(), Phase::recording);
}

// Events are dropped while paused; a release dropped that way must not swallow the first press
// after the resume.
TEST_F(PressHandling, ResumeResetLetsTheFirstPressStart) {
  const auto shortcut = *platform::parse_accelerator("ctrl+shift+d");
  // Shortcut events are matched against this stored value, so it has to be set before the first
  // event is sent.
  core_->registered_hotkey().store(shortcut);
  on_global_shortcut(core_, shortcut, platform::ShortcutState::pressed);
  clock_.run_until_idle();
  ASSERT_EQ(core_->phase(), Phase::recording);

  core_->paused_flag = true;  // pausing cancels the session
  core_->spawn(core_->cancel_dictation());
  clock_.run_until_idle();
  on_global_shortcut(core_, shortcut, platform::ShortcutState::released);
  clock_.run_until_idle();
  EXPECT_TRUE(core_->press_state().snapshot().held) << "the dropped release left held set";

  core_->paused_flag = false;
  // With held still set, the next press would be taken for a repeat and start nothing.
  core_->press_state().reset();  // what resuming does
  on_global_shortcut(core_, shortcut, platform::ShortcutState::pressed);
  clock_.run_until_idle();
  EXPECT_EQ(core_->starts(), 2);
  EXPECT_EQ(core_->phase(), Phase::recording);
}

}  // namespace
}  // namespace quillor::hotkey::testing
