#include "injection/injectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/clipboard_fake.hpp"
#include "fakes/keyboard_fake.hpp"

namespace quillor::injection {
namespace {

using fakes::kb_click;
using fakes::kb_close;
using fakes::kb_open;
using fakes::kb_press;
using fakes::kb_release;
using fakes::kb_type;
using fakes::KeyboardEvent;
using platform::Key;
using platform::KeyKind;
using Kind = KeystrokeToken::Kind;

const Key kReturn = Key::named(KeyKind::Return);
const Key kTab = Key::named(KeyKind::Tab);
const Key kBackspace = Key::named(KeyKind::Backspace);
const Key kPasteModifier = Key::named(KeyKind::PasteModifier);
const Key kV = Key::character_key(U'v');

std::string describe_all(const std::vector<KeyboardEvent>& events) {
  std::string out;
  for (const auto& e : events) out += fakes::describe(e) + "\n";
  return out;
}

// Variadic because the commas between expected events would otherwise split them into separate
// macro arguments. The events are copied once, so the comparison and the failure text show the
// same snapshot.
#define EXPECT_EVENTS(keyboard, ...)                                                         \
  do {                                                                                       \
    const std::vector<KeyboardEvent> expected_events{__VA_ARGS__};                           \
    const auto actual_events = (keyboard).events();                                          \
    EXPECT_EQ(actual_events, expected_events) << "actual:\n" << describe_all(actual_events); \
  } while (false)

// Return and Tab tokens carry empty text, and neighbouring separators produce no empty Text token
// between them: two line feeds give exactly two Return tokens.
TEST(KeystrokeTokens, SplitsOnLineFeedAndTabOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<KeystrokeToken> tokens;
  };
  // In the control character row the literal is broken before b because a hex escape takes in
  // every hex digit after it, so \x0bb would be read as one escape.
  const Row rows[] = {
      {"lines and tab",
       "Rad 1\nRad 2\tX",
       {{Kind::Text, "Rad 1"},
        {Kind::Return, ""},
        {Kind::Text, "Rad 2"},
        {Kind::Tab, ""},
        {Kind::Text, "X"}}},
      {"CR stays in the run",
       "a\r\nb",
       {{Kind::Text, "a\r"}, {Kind::Return, ""}, {Kind::Text, "b"}}},
      {"two line feeds", "\n\n", {{Kind::Return, ""}, {Kind::Return, ""}}},
      {"only a tab", "\t", {{Kind::Tab, ""}}},
      {"other controls stay",
       "a\x01\x0b"
       "b",
       {{Kind::Text,
         "a\x01\x0b"
         "b"}}},
      {"multi-byte text",
       "Hej d\u00e5 \U0001F600\n",
       {{Kind::Text, "Hej d\u00e5 \U0001F600"}, {Kind::Return, ""}}},
      {"empty", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tokenize_for_keystrokes(row.text), row.tokens);
  }
}

// The text splits into five tokens, and a single open and close must surround them; a connection
// per token would add events and fail the comparison.
TEST(KeystrokeInjector, SendsTokensInOrderOnOneConnection) {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  KeystrokeInjector injector(keyboard);
  ASSERT_TRUE(injector.inject("Hej d\u00e5\nrad 2\tX"));
  EXPECT_EVENTS(*keyboard, kb_open(), kb_type("Hej d\u00e5"), kb_click(kReturn), kb_type("rad 2"),
                kb_click(kTab), kb_type("X"), kb_close());
  EXPECT_EQ(keyboard->document(), "Hej d\u00e5\nrad 2\tX");

  // Empty text has no tokens, yet the connection is still opened and closed and the call succeeds.
  keyboard->clear_events();
  ASSERT_TRUE(injector.inject(""));
  EXPECT_EVENTS(*keyboard, kb_open(), kb_close());
}

// The input becomes Text a, Return, Text b, Tab, Text c, and each row refuses one step. Refusing
// the second text run therefore leaves "a\n" in the document. An error from opening passes through
// unchanged, while the later steps put their own wording before the cause.
TEST(KeystrokeInjector, FirstFailureStopsAndIsWordedByItsStep) {
  struct Row {
    const char* name;
    std::function<bool(const KeyboardEvent&)> fails;
    std::string error;
    std::string document;  // what was sent before the failure stays sent
  };
  const Row rows[] = {
      {"open", [](const KeyboardEvent& e) { return e.kind == KeyboardEvent::Kind::Open; }, "boom",
       ""},
      {"second text run",
       [](const KeyboardEvent& e) {
         return e.kind == KeyboardEvent::Kind::TypeText && e.text == "b";
       },
       "keystroke injection failed: boom", "a\n"},
      {"return",
       [](const KeyboardEvent& e) {
         return e.kind == KeyboardEvent::Kind::Click && e.key == kReturn;
       },
       "return key failed: boom", "a"},
      {"tab", [](const KeyboardEvent& e) { return e.key == kTab; }, "tab key failed: boom", "a\nb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto keyboard = std::make_shared<fakes::FakeKeyboard>();
    // The hook refers to the current row, which is fine because this keyboard lives no longer than
    // the loop pass.
    keyboard->fail_if = [&](const KeyboardEvent& e) -> std::optional<std::string> {
      if (row.fails(e)) return "boom";
      return std::nullopt;
    };
    KeystrokeInjector injector(keyboard);
    auto result = injector.inject("a\nb\tc");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.error);
    EXPECT_EQ(keyboard->document(), row.document);
    const auto events = keyboard->events();
    // A refused open can leave no events at all, and calling back() on an empty vector is
    // undefined.
    if (!events.empty()) {
      EXPECT_EQ(events.back(), kb_close()) << "the connection is closed on every path";
    }
  }
}

TEST(PressBackspace, ClicksCountTimesAndStopsAtTheFirstFailure) {
  auto keyboard = std::make_shared<fakes::FakeKeyboard>();
  keyboard->set_document("abcdef");
  KeystrokeInjector injector(keyboard);
  ASSERT_TRUE(injector.delete_chars(2));
  EXPECT_EVENTS(*keyboard, kb_open(), kb_click(kBackspace), kb_click(kBackspace), kb_close());
  EXPECT_EQ(keyboard->document(), "abcd");

  keyboard->clear_events();
  ASSERT_TRUE(injector.delete_chars(0));
  EXPECT_EVENTS(*keyboard, kb_open(), kb_close());

  // The key is tested before the counter is raised, so opening the connection does not count as a
  // click. Only the third click is refused: from "abcd" two clicks leave "ab". Had the injector
  // gone on, the fourth click would have succeeded and left "a".
  int clicks = 0;
  keyboard->fail_if = [&](const KeyboardEvent& e) -> std::optional<std::string> {
    if (e.key == kBackspace && ++clicks == 3) return "no key";
    return std::nullopt;
  };
  auto failed = injector.delete_chars(4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "backspace failed: no key");
  EXPECT_EQ(keyboard->document(), "ab");
}

// The clipboard injector with a fake target that fetches the clipboard when v is clicked.
class ClipboardPaste : public ::testing::Test {
 protected:
  // Stands in for the target application: the paste hook fetches from the fake clipboard, and what
  // it returns ends up in the keyboard's document. The hook looks up clipboards_ when it runs, but
  // it belongs to this one keyboard, so a test that replaces keyboard_ loses it.
  ClipboardPaste() {
    keyboard_->on_paste = [this] { return clipboards_->clipboard->fetch(); };
  }
  // Hands over the fakes that are current at the time of the call, so a test that swaps them must
  // do so first. The callback points back at the fixture, and the injector must not outlive it.
  ClipboardInjector make() {
    return ClipboardInjector(clipboards_, keyboard_,
                             [this](std::chrono::milliseconds d) { sleeps_.push_back(d); });
  }
  std::shared_ptr<fakes::FakeKeyboard> keyboard_ = std::make_shared<fakes::FakeKeyboard>();
  std::shared_ptr<fakes::FakeClipboardService> clipboards_ =
      std::make_shared<fakes::FakeClipboardService>();
  // Requested delays in call order.
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(ClipboardPaste, PastesThenRestoresThePreviousText) {
  clipboards_->clipboard->set_content("abc");
  auto injector = make();
  ASSERT_TRUE(injector.inject("Hej d\u00e5"));
  EXPECT_EQ(keyboard_->document(), "Hej d\u00e5");
  EXPECT_EVENTS(*keyboard_, kb_open(), kb_press(kPasteModifier), kb_click(kV),
                kb_release(kPasteModifier), kb_close());
  EXPECT_EQ(clipboards_->clipboard->content(), "abc");
  // The target fetched in time, so nothing waits beyond the two fixed delays.
  EXPECT_EQ(clipboards_->clipboard->log(),
            (std::vector<std::string>{"read", "set Hej d\u00e5", "set abc", "store"}));
  EXPECT_EQ(sleeps_,
            (std::vector<std::chrono::milliseconds>{CLIPBOARD_SET_DELAY, CLIPBOARD_RESTORE_DELAY}));
}

TEST_F(ClipboardPaste, ClearsWhenThereWasNoTextAndWaitsForALateFetch) {
  // The target does not fetch during the fixed delays: the restore waits for it, bounded.
  keyboard_->on_paste = [] { return std::nullopt; };
  auto injector = make();
  // A target that has not fetched is no failure: inject still succeeds.
  ASSERT_TRUE(injector.inject("x"));
  const auto log = clipboards_->clipboard->log();
  // Asserted rather than expected, because the lines below index the log up to entry 3.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "read");
  EXPECT_EQ(log[1], "set x");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // number then begins at index 5: "wait 250" would give 250. Just the upper bound is checked, as
  // the exact wait is not fixed here.
  EXPECT_EQ(log[2].rfind("wait ", 0), 0u);
  EXPECT_LE(std::stoi(log[2].substr(5)), CLIPBOARD_FETCH_LIMIT.count());
  EXPECT_EQ(log[3], "clear");
  EXPECT_FALSE(clipboards_->clipboard->content());
}

TEST_F(ClipboardPaste, FailuresAndWhatTheyLeaveBehind) {
  struct Row {
    const char* name;
    std::function<void(fakes::FakeClipboardService&, fakes::FakeKeyboard&)> arrange;
    std::string error;
    std::vector<std::string> error_chain;
    // A paste that was not sent whole leaves the dictated text for the user to paste.
    std::optional<std::string> clipboard_after;
  };
  auto fail_key = [](Key key, KeyboardEvent::Kind kind) {
    return [key, kind](fakes::FakeClipboardService&, fakes::FakeKeyboard& k) {
      k.fail_if = [key, kind](const KeyboardEvent& e) -> std::optional<std::string> {
        if (e.key == key && e.kind == kind) return "refused";
        return std::nullopt;
      };
    };
  };
  const Row rows[] = {
      {"no clipboard",
       [](fakes::FakeClipboardService& c, fakes::FakeKeyboard&) { c.fail_open = "not supported"; },
       "opening clipboard",
       {"opening clipboard", "not supported"},
       "old"},
      {"old text cannot be read",
       [](fakes::FakeClipboardService& c, fakes::FakeKeyboard&) {
         c.clipboard->fail_read = "the owner did not answer";
       },
       "reading clipboard",
       {"reading clipboard", "the owner did not answer"},
       "old"},
      {"set fails",
       [](fakes::FakeClipboardService& c, fakes::FakeKeyboard&) {
         c.clipboard->fail_set = "denied";
       },
       "setting clipboard: denied",
       {},
       "old"},
      {"keyboard fails to open",
       [](fakes::FakeClipboardService&, fakes::FakeKeyboard& k) {
         k.fail_if = [](const KeyboardEvent& e) -> std::optional<std::string> {
           if (e.kind == KeyboardEvent::Kind::Open) return "no display";
           return std::nullopt;
         };
       },
       "no display",
       {},
       "dictated"},
      {"modifier press",
       fail_key(kPasteModifier, KeyboardEvent::Kind::Press),
       "paste modifier press failed: refused",
       {},
       "dictated"},
      {"paste key",
       fail_key(kV, KeyboardEvent::Kind::Click),
       "paste key failed: refused",
       {},
       "dictated"},
      {"modifier release",
       fail_key(kPasteModifier, KeyboardEvent::Kind::Release),
       "paste modifier release failed: refused",
       {},
       "dictated"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    keyboard_ = std::make_shared<fakes::FakeKeyboard>();
    clipboards_ = std::make_shared<fakes::FakeClipboardService>();
    sleeps_.clear();
    clipboards_->clipboard->set_content("old");
    row.arrange(*clipboards_, *keyboard_);
    auto injector = make();
    auto result = injector.inject("dictated");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), row.error);
    if (!row.error_chain.empty()) {
      EXPECT_EQ(result.error().messages(), row.error_chain);
    }
    EXPECT_EQ(clipboards_->clipboard->content(), row.clipboard_after);
    EXPECT_EQ(keyboard_->keys_held(), 0u) << "closing the connection releases the modifier";
    EXPECT_LE(sleeps_.size(), 1u) << "no wait for a restore that does not come";
    const auto log = clipboards_->clipboard->log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "clear"), 0) << "the old text is never cleared";
  }
}

// Whatever reaches the clipboard while the paste waits stays there: the restore puts the user's
// text back only over the paste's own offer.
TEST_F(ClipboardPaste, TheRestoreLeavesWhatCameAfterThePaste) {
  struct Row {
    const char* name;
    std::function<void(fakes::FakeClipboard&)> during_the_wait;
    std::optional<std::string> clipboard_after;
  };
  const Row rows[] = {
      {"nothing", [](fakes::FakeClipboard&) {}, "old"},
      {"another writer of the program",
       [](fakes::FakeClipboard& c) { ASSERT_TRUE(c.set_text("Plan:\nnote")); }, "Plan:\nnote"},
      {"a copy in another application",
       [](fakes::FakeClipboard& c) { c.set_content("copied elsewhere"); }, "copied elsewhere"},
      {"a later paste of the program",
       [](fakes::FakeClipboard& c) { ASSERT_TRUE(c.offer_text("second dictation")); },
       "second dictation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clipboards_ = std::make_shared<fakes::FakeClipboardService>();
    keyboard_->on_paste = [this] { return clipboards_->clipboard->fetch(); };
    clipboards_->clipboard->set_content("old");
    ClipboardInjector injector(clipboards_, keyboard_, [&](std::chrono::milliseconds d) {
      if (d == CLIPBOARD_RESTORE_DELAY) row.during_the_wait(*clipboards_->clipboard);
    });
    ASSERT_TRUE(injector.inject("dictated"));
    EXPECT_EQ(clipboards_->clipboard->content(), row.clipboard_after);
  }
}

TEST_F(ClipboardPaste, PasteKeyFailureStillReleasesTheModifier) {
  keyboard_->fail_if = [](const KeyboardEvent& e) -> std::optional<std::string> {
    // Opening and the modifier press still pass. Refused actions are not recorded, which is why
    // neither the click nor the release appears in the expected events.
    if (e.kind == KeyboardEvent::Kind::Click || e.kind == KeyboardEvent::Kind::Release)
      return "refused";
    return std::nullopt;
  };
  auto injector = make();
  auto result = injector.inject("x");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "paste key failed: refused")
      << "the first of two failures is kept";
  // Release was attempted (and refused), then the connection closed.
  EXPECT_EVENTS(*keyboard_, kb_open(), kb_press(kPasteModifier), kb_close());
}

TEST(AxInjector, FailsAtOnceWithItsTexts) {
  AxInjector ax;
  EXPECT_EQ(ax.name(), "ax");
  EXPECT_EQ(ax.inject("x").error().message(),
            "ax injection is not implemented yet (stub) \u2014 falls back to next method");
  // Even a count of zero fails here, whereas the keystroke injector accepts it as a success with
  // nothing to delete.
  EXPECT_EQ(ax.delete_chars(0).error().message(),
            "ax deletion is not implemented yet (stub) \u2014 falls back to next method");
}

}  // namespace
}  // namespace quillor::injection
