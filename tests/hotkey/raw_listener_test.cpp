/*
 * Covers the life of the listener's connection: it opens for the first target or capture, is
 * retried when opening fails and is opened again after a loss. Events are read on the listener's
 * own thread, so a test waits for the connection, pushes an event, waits until it is drained and
 * then runs the clock before it checks the host.
 */
#include <gtest/gtest.h>

#include "hotkey/capture.hpp"
#include "hotkey_fixture.hpp"
#include "injection/log_capture.hpp"

namespace quillor::hotkey::testing {
namespace {

using platform::RawInputEvent;
using RawListener = HotkeyFixture;

TEST_F(RawListener, RetriesUntilTheConnectionOpensAndAfterItIsLost) {
  raw_input_.fail_next_opens(2);
  raw_.set_raw_target(core_, RawTrigger::right_ctrl());
  ASSERT_TRUE(raw_input_.wait_connected());
  // Two failed attempts and the one that worked.
  EXPECT_EQ(raw_input_.opens(), 3);

  raw_input_.push(RawInputEvent::key_down(62));
  ASSERT_TRUE(raw_input_.wait_drained());
  clock_.run_until_idle();
  EXPECT_EQ(core_->phase(), Phase::recording);

  raw_input_.lose_connection();
  ASSERT_TRUE(raw_input_.wait_opens(4));
  ASSERT_TRUE(raw_input_.wait_connected());
  // The press from before the loss must survive the reconnection. After 1 s it is a long hold, so
  // the key up stops at once.
  wait(1s);
  raw_input_.push(RawInputEvent::key_up(62));
  ASSERT_TRUE(raw_input_.wait_drained());
  clock_.run_until_idle();
  EXPECT_EQ(core_->stops(), 1);
  EXPECT_EQ(core_->phase(), Phase::none);
}

// The warnings tell an X11 user what the listener needs, and a lost connection is the run loop
// that exited.
TEST_F(RawListener, WarnsWhatItNeedsAndWhenItsLoopEnds) {
  // Has to exist before the target is set, since the first failure may be logged right after that.
  quillor::testing::LogCapture log("warn");
  raw_input_.fail_next_opens(1);
  raw_.set_raw_target(core_, RawTrigger::right_ctrl());
  ASSERT_TRUE(raw_input_.wait_connected());
  raw_input_.lose_connection();
  // Open 1 fails, open 2 connects, and open 3 follows the loss.
  ASSERT_TRUE(raw_input_.wait_opens(3));
  ASSERT_TRUE(raw_input_.wait_connected());
  std::vector<std::string> shown;
  // Keeps what comes after the level; 6 is the length of " WARN ".
  for (const auto& line : log.lines()) shown.push_back(line.substr(line.find(" WARN ") + 6));
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown[0],
            "quillor_dictate_desktop::hotkey::raw::platform: raw hotkey listener could not create "
            "event tap \u2014 no input connection (test); it needs an X11 display (DISPLAY) whose "
            "server offers the XInput extension 2.1 or later; raw-key/mouse hotkeys are inactive "
            "until then\n");
  // Searching backwards from position 0 makes this a test of the prefix, leaving the rest of the
  // message free.
  EXPECT_EQ(shown[1].rfind("quillor_dictate_desktop::hotkey::raw::platform: raw hotkey listener "
                           "runloop exited",
                           0),
            0u)
      << shown[1];
}

TEST_F(RawListener, StartsOnceWhetherTargetOrCaptureComesFirst) {
  // Capture needs the listener even though no target is set yet.
  start_hotkey_capture(core_);
  ASSERT_TRUE(raw_input_.wait_connected());
  raw_.set_raw_target(core_, RawTrigger::mouse(3));
  raw_.set_raw_target(core_, std::nullopt);  // clearing the target leaves the thread running
  raw_input_.push(RawInputEvent::key_down(96));
  ASSERT_TRUE(raw_input_.wait_drained());
  // Still the first connection: neither setting nor clearing the target opened another.
  EXPECT_EQ(raw_input_.opens(), 1);
  EXPECT_EQ(core_->emitted().size(), 1u);
}

}  // namespace
}  // namespace quillor::hotkey::testing
