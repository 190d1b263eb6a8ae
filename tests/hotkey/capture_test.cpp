/*
 * Drives a one-shot hotkey capture with hand-made raw input events and checks which event it
 * takes, which it lets pass and what it announces. Arming goes through start_hotkey_capture,
 * events go straight into raw_, and the outcome is read from what core_ has emitted and from
 * capture_armed(). The quiet_ flags and the host's focus decide whether an armed capture may take
 * an event at all. The last two tests cover the conflict probe and the labels, which need no armed
 * capture.
 */
#include "hotkey/capture.hpp"

#include <gtest/gtest.h>

#include "hotkey_fixture.hpp"

namespace quillor::hotkey::testing {
namespace {

using platform::RawInputEvent;

class Capture : public HotkeyFixture {
 protected:
  // Goes past the fake input connection and hands the event straight to raw_, so the tests can
  // check the result right after the call.
  void send(const RawInputEvent& e) { raw_.on_raw_input_event(e); }
  std::vector<OrderedJson> payloads() const {
    std::vector<OrderedJson> out;
    for (const auto& e : core_->emitted()) {
      EXPECT_EQ(e.event, "hotkey://captured");
      out.push_back(e.payload);
    }
    return out;
  }
};

OrderedJson captured(const char* hotkey, const char* label) {
  OrderedJson j = OrderedJson::object();
  j["hotkey"] = hotkey;
  j["label"] = label;
  return j;
}

TEST_F(Capture, TheFirstQualifyingEventIsAnnounced) {
  struct Row {
    const char* name;
    std::vector<RawInputEvent> events;
    OrderedJson payload;
  };
  OrderedJson cancelled = OrderedJson::object();
  cancelled["cancelled"] = true;
  const Row rows[] = {
      {"F5", {RawInputEvent::key_down(96)}, captured("key:96", "F5")},
      {"left Shift",
       {RawInputEvent::key_down(56)},
       captured("key:56", "\xE2\x87\xA7 v\xC3\xA4nster")},
      {"right Alt", {RawInputEvent::key_down(61)}, captured("right_alt", "H\xC3\xB6ger Alt")},
      {"right Control", {RawInputEvent::key_down(62)}, captured("right_ctrl", "H\xC3\xB6ger Ctrl")},
      {"fn", {RawInputEvent::key_down(63)}, captured("fn", "Fn \xF0\x9F\x8C\x90")},
      {"Escape", {RawInputEvent::key_down(53)}, cancelled},
      {"left and right clicks pass, middle is taken",
       {RawInputEvent::button_down(0), RawInputEvent::button_down(1),
        RawInputEvent::button_down(2)},
       captured("mouse:2", "Mittenknapp")},
      {"releases and unmapped keys pass",
       {RawInputEvent::key_up(96), RawInputEvent::key_up(56), RawInputEvent::button_up(3),
        RawInputEvent::key_down(std::nullopt), RawInputEvent::button_down(3)},
       captured("mouse:3", "Musknapp 3")},
      {"two events in quick succession",
       {RawInputEvent::key_down(96), RawInputEvent::key_down(97)},
       captured("key:96", "F5")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new host for each row, because emitted events pile up in the host and payloads() would
    // otherwise return the captures of earlier rows too.
    core_ = std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
    start_hotkey_capture(core_);
    ASSERT_TRUE(raw_.capture_armed());
    for (const auto& e : row.events) send(e);
    // Exactly one payload: in the last row key 97 follows key 96, and only F5 may be announced
    // because the first capture disarms.
    EXPECT_EQ(payloads(), std::vector<OrderedJson>{row.payload});
    EXPECT_EQ(payloads().front().dump(), row.payload.dump()) << "member order";
    EXPECT_FALSE(raw_.capture_armed());
  }
}

TEST_F(Capture, KeysAreNotCapturedDuringAnInjectionAndTheCaptureStaysArmed) {
  start_hotkey_capture(core_);
  // The in-flight count and the quiet period are tried in turn, as either one alone must hold
  // events back.
  quiet_->in_flight = 1;
  send(RawInputEvent::key_down(96));
  send(RawInputEvent::button_down(3));
  quiet_->in_flight = 0;
  quiet_->suppressed = true;
  send(RawInputEvent::key_down(96));
  EXPECT_TRUE(core_->emitted().empty());
  EXPECT_TRUE(raw_.capture_armed());
  quiet_->suppressed = false;
  // Another key than before, so F6 in the payload shows that the held-back 96 was dropped and not
  // kept for later.
  send(RawInputEvent::key_down(97));
  EXPECT_EQ(payloads(), std::vector<OrderedJson>{captured("key:97", "F6")});
}

TEST_F(Capture, KeysPressedWhileAnotherWindowHasTheFocusAreIgnored) {
  start_hotkey_capture(core_);
  core_->focused = false;
  send(RawInputEvent::key_down(96));
  // Escape cancels a capture when our window has the focus; here it must leave the capture armed
  // like any other key.
  send(RawInputEvent::key_down(53));
  send(RawInputEvent::button_down(3));
  EXPECT_TRUE(core_->emitted().empty());
  EXPECT_TRUE(raw_.capture_armed());
  core_->focused = true;
  // Key code 0 is a real key, A, and must not be taken for a missing one.
  send(RawInputEvent::key_down(0));
  EXPECT_EQ(payloads(), std::vector<OrderedJson>{captured("key:0", "A")});
}

TEST_F(Capture, CancelDisarmsWithoutAnEvent) {
  start_hotkey_capture(core_);
  cancel_hotkey_capture(raw_);
  cancel_hotkey_capture(raw_);  // twice is no error
  send(RawInputEvent::key_down(96));
  EXPECT_TRUE(core_->emitted().empty());
  EXPECT_FALSE(raw_.capture_armed());
}

TEST_F(Capture, WhileArmedTheTriggerIsNotWatched) {
  raw_.set_raw_target(core_, RawTrigger::right_ctrl());
  start_hotkey_capture(core_);
  send(RawInputEvent::key_down(62));
  send(RawInputEvent::key_up(62));
  // Lets any task that a watched press had started run, so that zero starts is a meaningful
  // result.
  clock_.run_until_idle();
  EXPECT_EQ(core_->starts(), 0);
  EXPECT_EQ(payloads(), std::vector<OrderedJson>{captured("right_ctrl", "H\xC3\xB6ger Ctrl")});
}

TEST_F(Capture, ANewCaptureReplacesTheOldHandle) {
  auto other =
      std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_, raw_);
  start_hotkey_capture(other);
  start_hotkey_capture(core_);
  send(RawInputEvent::key_down(96));
  EXPECT_TRUE(other->emitted().empty());
  EXPECT_EQ(payloads().size(), 1u);
}

TEST_F(Capture, ConflictProbe) {
  // This one is held by another application and must be reported, while ctrl+shift+d is the host's
  // own hotkey and is no conflict in either spelling.
  shortcuts_.take_elsewhere(*platform::parse_accelerator("ctrl+alt+k"));
  ASSERT_TRUE(register_hotkey(core_, "ctrl+shift+d").ok());
  const std::pair<const char*, std::vector<std::string>> rows[] = {
      {"fn", {}},
      {"key:96", {}},
      {"mouse:3", {}},
      {"ctrl+bogus", {"invalid"}},
      {"", {"invalid"}},
      {"ctrl+shift+d", {}},
      {"Control+Shift+D", {}},
      {"ctrl+alt+k", {"in_use"}},
      {"ctrl+alt+j", {}},
  };
  for (const auto& [text, conflicts] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(capture_hotkey_conflicts(core_, text).conflicts, conflicts);
  }
  // The probe leaves only the real hotkey registered.
  EXPECT_EQ(shortcuts_.registered(), std::vector{*platform::parse_accelerator("ctrl+shift+d")});
  EXPECT_EQ(HotkeyConflicts{{"in_use"}}.to_json().dump(), R"({"conflicts":["in_use"]})");
  EXPECT_EQ(HotkeyConflicts{}.to_json().dump(), R"({"conflicts":[]})");
}

// Blanks around fn do not stop it from being recognised, yet a combination comes back exactly as
// given, blanks and capitals included.
TEST(DescribeHotkey, LabelsRawTriggersAndEchoesTheRest) {
  const std::pair<const char*, const char*> rows[] = {
      {"right_ctrl", "H\xC3\xB6ger Ctrl"}, {"named:space", "Blanksteg"},
      {" fn ", "Fn \xF0\x9F\x8C\x90"},     {"mouse:2", "Mittenknapp"},
      {"ctrl+shift+d", "ctrl+shift+d"},    {"  Ctrl+D ", "  Ctrl+D "},
  };
  for (const auto& [text, label] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(describe_hotkey(text), label);
  }
}

}  // namespace
}  // namespace quillor::hotkey::testing
