/*
 * Feeds raw key and button events to the listener's decision code and checks which count as a
 * press, a release or a chord that cancels dictation. A test sets a target, sends events one by
 * one and reads the result from the host, as send() lets the clock run until idle after each
 * event. Whether the trigger is down is tracked with the target, apart from the host's held flag,
 * so it stays right while paused and starts afresh when the target is replaced. quiet_ tells of
 * the program's own typing, which must not pass for the user's.
 */
#include <gtest/gtest.h>

#include "hotkey_fixture.hpp"

namespace quillor::hotkey::testing {
namespace {

using platform::RawInputEvent;

// These codes use the same numbering as the key: specs, so kF5 is what key:96 matches.
constexpr std::uint16_t kA = 0;
constexpr std::uint16_t kLeftCtrl = 59;
constexpr std::uint16_t kRightCtrl = 62;
constexpr std::uint16_t kF5 = 96;

class RawDecisions : public HotkeyFixture {
 protected:
  // A text that parse_raw_trigger can't read gives an empty target, so a misspelt spec would leave
  // the test with no trigger at all.
  void target(const char* spec) { raw_.set_raw_target(core_, parse_raw_trigger(spec)); }
  void send(const RawInputEvent& e) {
    raw_.on_raw_input_event(e);
    clock_.run_until_idle();
  }
  void key_down(std::uint16_t c) { send(RawInputEvent::key_down(c)); }
  void key_up(std::uint16_t c) { send(RawInputEvent::key_up(c)); }
};

TEST_F(RawDecisions, ModifierTriggerFollowsItsOwnKeyOnly) {
  target("right_ctrl");
  key_down(kLeftCtrl);
  key_up(kLeftCtrl);
  EXPECT_TRUE(core_->calls().empty());

  key_down(kLeftCtrl);  // left Control stays held: it neither triggers nor masks right Control
  key_down(kRightCtrl);
  // A second key down without a key up between is a repeat and must not start again.
  key_down(kRightCtrl);
  EXPECT_EQ(core_->starts(), 1);
  EXPECT_EQ(core_->cancels(), 0) << "a modifier is no chord";
  // Past the 400 ms threshold, so the release stops at once and no tap timer is needed.
  wait(500ms);
  key_up(kRightCtrl);
  EXPECT_EQ(core_->stops(), 1);
  EXPECT_EQ(core_->phase(), Phase::none);
  key_up(kLeftCtrl);
}

TEST_F(RawDecisions, KeyRepeatsOfAKeycodeTriggerArePartOfOnePress) {
  target("key:96");
  // No time passes between these events, which makes the press a tap. The stop therefore comes
  // from the timer 400 ms after the release.
  for (int i = 0; i < 5; ++i) key_down(kF5);
  EXPECT_EQ(core_->starts(), 1);
  EXPECT_EQ(core_->cancels(), 0);
  key_up(kF5);
  wait(400ms);
  EXPECT_EQ(core_->stops(), 1);
}

TEST_F(RawDecisions, AKeycodeTriggerOnAModifierKeyWorksThroughItsPressAndRelease) {
  target("key:56");
  key_down(56);
  EXPECT_EQ(core_->phase(), Phase::recording);
  wait(1s);
  key_up(56);
  EXPECT_EQ(core_->phase(), Phase::none);
}

TEST_F(RawDecisions, AnotherKeyWhileTheTriggerIsHeldCancelsDictation) {
  target("right_ctrl");
  key_down(kRightCtrl);
  ASSERT_EQ(core_->phase(), Phase::recording);
  key_down(kA);
  key_up(kA);
  key_down(kA + 1);  // a second key of the same chord cancels nothing more
  EXPECT_EQ(core_->cancels(), 1);
  EXPECT_EQ(core_->phase(), Phase::none);

  key_up(kRightCtrl);  // neither stops nor arms a tap timer
  // The clock has not moved since the press, so the release would look like a tap. Waiting shows
  // that the cancelled press left no timer behind.
  wait(1s);
  EXPECT_EQ(core_->stops(), 0);
  EXPECT_FALSE(core_->press_state().snapshot().held);
  EXPECT_FALSE(core_->press_state().snapshot().tap_pending);

  key_down(kRightCtrl);  // the next press works as usual
  EXPECT_EQ(core_->starts(), 2);
  EXPECT_EQ(core_->phase(), Phase::recording);
}

TEST_F(RawDecisions, AChordWithoutDictationOnlyMarksTheTrigger) {
  // With the start failing there is no session, so the chord has nothing to cancel. The release
  // must still clear held.
  core_->start_succeeds = false;
  target("right_ctrl");
  key_down(kRightCtrl);
  key_down(kA);
  EXPECT_EQ(core_->cancels(), 0);
  key_up(kRightCtrl);
  EXPECT_FALSE(core_->press_state().snapshot().held);
  EXPECT_EQ(core_->stops(), 0);
}

TEST_F(RawDecisions, KeysTypedDuringTheInjectionQuietPeriodAreNoChords) {
  struct Row {
    const char* name;
    // Number of injections running now. Either this or suppressed is enough on its own to keep a
    // key from counting as a chord.
    std::uint64_t in_flight;
    bool suppressed;
  };
  const Row rows[] = {
      {"an injection running", 1, false},
      {"within 150 ms after it", 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core_ = std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
    target("right_ctrl");
    key_down(kRightCtrl);
    quiet_->in_flight = row.in_flight;
    quiet_->suppressed = row.suppressed;
    key_down(kA);
    EXPECT_EQ(core_->cancels(), 0);
    EXPECT_EQ(core_->phase(), Phase::recording);
    // quiet_ is not replaced along with core_, so it has to be cleared before the next row.
    quiet_->in_flight = 0;
    quiet_->suppressed = false;
    key_up(kRightCtrl);
    // Lets the tap timer of this row run out before its host is replaced.
    wait(1s);
  }
  // A key that is the trigger counts even then.
  core_ = std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
  target("key:96");
  quiet_->in_flight = 1;
  key_down(kF5);
  EXPECT_EQ(core_->starts(), 1);
  quiet_->in_flight = 0;
}

TEST_F(RawDecisions, OurTypingLiftingAHeldModifierTriggerIsNoRelease) {
  struct Row {
    const char* name;
    std::uint64_t in_flight;
    bool suppressed;
  };
  // The XTest events may be read while the injection runs or only after it has ended.
  const Row rows[] = {{"during the injection", 1, false},
                      {"in the quiet period after it", 0, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core_ = std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
    target("right_ctrl");
    key_down(kRightCtrl);
    EXPECT_EQ(core_->starts(), 1);
    // After this long hold a lifted key mistaken for a real release would stop at once, and the
    // count of stops below would show it.
    wait(500ms);
    // Live typing releases the held trigger and presses it back, both through XTest.
    quiet_->in_flight = row.in_flight;
    quiet_->suppressed = row.suppressed;
    auto lifted = RawInputEvent::key_up(kRightCtrl);
    // This mark sets the program's own events apart. Without it, the same key up counts as the
    // user's release even in the quiet period, as the last step shows.
    lifted.from_xtest = true;
    send(lifted);
    auto pressed_back = RawInputEvent::key_down(kRightCtrl);
    pressed_back.from_xtest = true;
    send(pressed_back);
    EXPECT_EQ(core_->stops(), 0);
    EXPECT_EQ(core_->starts(), 1);
    // The user's own release on the real keyboard still counts then.
    key_up(kRightCtrl);
    quiet_->in_flight = 0;
    quiet_->suppressed = false;
    EXPECT_EQ(core_->stops(), 1);
  }
}

TEST_F(RawDecisions, ReleasesWithoutAPressAreIgnored) {
  target("right_ctrl");
  key_up(kRightCtrl);
  EXPECT_TRUE(core_->calls().empty());

  key_down(kRightCtrl);
  ASSERT_EQ(core_->phase(), Phase::recording);
  // Setting an equal trigger still forgets that the key was down. The later key up is then a
  // release without a press, and the session goes on.
  target("right_ctrl");  // replaced while held: the new target has seen no press
  wait(1s);
  key_up(kRightCtrl);
  EXPECT_EQ(core_->stops(), 0);
}

TEST_F(RawDecisions, WhilePausedEventsUpdateTheTriggerButReachNoHandler) {
  target("right_ctrl");
  core_->paused_flag = true;
  key_down(kRightCtrl);
  EXPECT_TRUE(core_->calls().empty());
  core_->paused_flag = false;
  key_down(kRightCtrl);  // the trigger was already down: a repeat
  EXPECT_TRUE(core_->calls().empty());
  // The release clears the down mark, so the key down after it is a real press again.
  key_up(kRightCtrl);
  key_down(kRightCtrl);
  EXPECT_EQ(core_->starts(), 1);
}

TEST_F(RawDecisions, MouseTriggerAndOtherButtons) {
  target("mouse:3");
  send(RawInputEvent::button_down(4));
  send(RawInputEvent::button_up(4));
  EXPECT_TRUE(core_->calls().empty());

  send(RawInputEvent::button_down(3));
  ASSERT_EQ(core_->phase(), Phase::recording);
  send(RawInputEvent::button_down(2));  // other buttons are no chords
  send(RawInputEvent::button_up(2));
  send(RawInputEvent::button_down(0));
  send(RawInputEvent::button_up(0));
  EXPECT_EQ(core_->cancels(), 0);
  wait(600ms);
  send(RawInputEvent::button_up(3));
  EXPECT_EQ(core_->stops(), 1);

  // The earlier session was stopped by the release, so this press opens a new one for the key to
  // cancel.
  send(RawInputEvent::button_down(3));
  key_down(kA);  // but a key is
  EXPECT_EQ(core_->cancels(), 1);
}

TEST_F(RawDecisions, KeysWithoutACodeAreChordsButNeverTriggers) {
  target("right_ctrl");
  key_down(kRightCtrl);
  // An event without a code can't match a trigger, yet it still shows that another key was pressed
  // during the hold.
  send(RawInputEvent::key_down(std::nullopt));
  EXPECT_EQ(core_->cancels(), 1);
}

TEST_F(RawDecisions, ANamedKeyTriggerMatchesNothing) {
  target("named:KeyA");
  // The target is accepted and stored, 64 being the index of KeyA. Key events carry codes and not
  // names, so even the A key doesn't match it.
  EXPECT_EQ(raw_.current_raw_target(), RawTrigger::named_key(64));
  key_down(kA);
  key_up(kA);
  key_down(kRightCtrl);
  key_up(kRightCtrl);
  EXPECT_TRUE(core_->calls().empty());
}

TEST_F(RawDecisions, FnIsAValidTargetThatNoKeyHereProduces) {
  target("fn");
  EXPECT_EQ(raw_.current_raw_target(), RawTrigger::fn());
  key_down(kRightCtrl);
  key_up(kRightCtrl);
  EXPECT_TRUE(core_->calls().empty());
}

}  // namespace
}  // namespace quillor::hotkey::testing
