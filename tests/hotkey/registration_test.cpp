/*
 * Checks how register_hotkey switches between accelerators and raw triggers, and which shortcut
 * events then reach the press handling. The outcome shows in three places that must agree: the
 * registered shortcuts, the host's registered_hotkey() and the raw target. Success with one kind
 * clears the other, while a failure leaves different remains depending on how far it got.
 */
#include <gtest/gtest.h>

#include "hotkey_fixture.hpp"

namespace quillor::hotkey::testing {
namespace {

using Registration = HotkeyFixture;

platform::Shortcut shortcut(const char* text) {
  // The result is dereferenced unchecked, so the text must be a valid accelerator.
  return *platform::parse_accelerator(text);
}

TEST_F(Registration, AcceleratorsAndRawTriggersReplaceEachOther) {
  ASSERT_TRUE(register_hotkey(core_, "ctrl+shift+d").ok());
  EXPECT_TRUE(shortcuts_.is_registered("ctrl+shift+d"));
  EXPECT_TRUE(core_->registered_hotkey().holds(shortcut("ctrl+shift+d")));
  EXPECT_EQ(raw_.current_raw_target(), std::nullopt);

  // Spaces and capitals are accepted, as in parse_raw_trigger. The accelerator must go, or both
  // hotkeys would be active.
  ASSERT_TRUE(register_hotkey(core_, " Right_Ctrl ").ok());
  EXPECT_TRUE(shortcuts_.registered().empty());
  EXPECT_EQ(core_->registered_hotkey().get(), std::nullopt);
  EXPECT_EQ(raw_.current_raw_target(), RawTrigger::right_ctrl());

  ASSERT_TRUE(register_hotkey(core_, "alt+f5").ok());
  EXPECT_EQ(raw_.current_raw_target(), std::nullopt);
  EXPECT_EQ(shortcuts_.registered(), std::vector{shortcut("alt+f5")});
}

TEST_F(Registration, TheSameAcceleratorIsRegisteredAgain) {
  ASSERT_TRUE(register_hotkey(core_, "ctrl+shift+d").ok());
  ASSERT_TRUE(register_hotkey(core_, "Control+Shift+D").ok());
  // An equal accelerator is not skipped: the old registration is removed first and then made anew.
  // The log has the same spelling for both texts, so Control and ctrl name one shortcut.
  EXPECT_EQ(shortcuts_.log(),
            (std::vector<std::string>{"register ctrl+shift+d", "unregister ctrl+shift+d",
                                      "register ctrl+shift+d"}));
  EXPECT_TRUE(core_->registered_hotkey().holds(shortcut("ctrl+shift+d")));
}

TEST_F(Registration, AnInvalidTextKeepsTheAcceleratorButClearsTheRawTarget) {
  ASSERT_TRUE(register_hotkey(core_, "alt+f5").ok());
  auto r = register_hotkey(core_, " ctrl+bogus");
  ASSERT_FALSE(r.ok());
  // The message quotes the text as it was typed, leading space included, and then names the part
  // that failed.
  EXPECT_EQ(r.error().message(), "invalid hotkey ' ctrl+bogus': unknown key 'bogus'");
  EXPECT_TRUE(shortcuts_.is_registered("alt+f5"));
  EXPECT_TRUE(core_->registered_hotkey().holds(shortcut("alt+f5")));

  ASSERT_TRUE(register_hotkey(core_, "mouse:3").ok());
  // The raw target is given up even though the new text turns out to be invalid. An accelerator,
  // by contrast, survives such a text, as seen above.
  ASSERT_FALSE(register_hotkey(core_, "ctrl+").ok());
  EXPECT_EQ(raw_.current_raw_target(), std::nullopt);
}

TEST_F(Registration, AFailedRegistrationLeavesNoAccelerator) {
  // Makes the text valid but its registration fail, which is a later step than the parsing error
  // above.
  shortcuts_.take_elsewhere(shortcut("ctrl+alt+k"));
  ASSERT_TRUE(register_hotkey(core_, "alt+f5").ok());
  auto r = register_hotkey(core_, "ctrl+alt+k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().message(),
      "registering hotkey 'ctrl+alt+k' failed: 'ctrl+alt+k' is in use by another application");
  // By then alt+f5 has been removed and is not put back. The host's record must be empty as well,
  // so that it names no shortcut that isn't registered.
  EXPECT_TRUE(shortcuts_.registered().empty());
  EXPECT_EQ(core_->registered_hotkey().get(), std::nullopt);
}

TEST_F(Registration, ShortcutEventsReachTheHandlersOnlyForTheRegisteredOne) {
  ASSERT_TRUE(register_hotkey(core_, "ctrl+shift+d").ok());
  shortcuts_.set_handler([this](const platform::Shortcut& s, platform::ShortcutState st) {
    on_global_shortcut(core_, s, st);
  });

  // Three events that must be dropped: another shortcut, no host, and the right shortcut while
  // paused. The clock runs before the check so that a start set off by one of them would be seen.
  shortcuts_.fire(shortcut("ctrl+shift+e"), platform::ShortcutState::pressed);
  on_global_shortcut(nullptr, shortcut("ctrl+shift+d"), platform::ShortcutState::pressed);
  core_->paused_flag = true;
  shortcuts_.fire(shortcut("ctrl+shift+d"), platform::ShortcutState::pressed);
  clock_.run_until_idle();
  EXPECT_EQ(core_->starts(), 0);

  core_->paused_flag = false;
  core_->toggle_flag = true;
  shortcuts_.fire(shortcut("ctrl+shift+d"), platform::ShortcutState::pressed);
  // In toggle mode the release leaves the session running, so it takes the second press to end it.
  shortcuts_.fire(shortcut("ctrl+shift+d"), platform::ShortcutState::released);
  clock_.run_until_idle();
  EXPECT_EQ(core_->phase(), Phase::recording);
  shortcuts_.fire(shortcut("ctrl+shift+d"), platform::ShortcutState::pressed);
  clock_.run_until_idle();
  EXPECT_EQ(core_->phase(), Phase::none);
  // The full list also proves that the dropped events left no trace, and that each notice follows
  // its start or stop.
  EXPECT_EQ(core_->calls(),
            (std::vector<std::string>{"start", "listening", "stop", "transcribing"}));
}

}  // namespace
}  // namespace quillor::hotkey::testing
