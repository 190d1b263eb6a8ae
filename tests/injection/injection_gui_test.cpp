// Text injection against a real X server with a window manager (labelled gui): the XTest
// keyboard, the GTK clipboard and the EWMH frontmost application, with the target window of
// tests/support as the focused application.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "gui_support.hpp"
#include "injection/frontmost_app.hpp"
#include "injection/injection.hpp"
#include "platform/clipboard/gtk_clipboard.hpp"
#include "platform/frontmost/ewmh_frontmost_x11.hpp"
#include "platform/keyboard/xtest_keyboard_x11.hpp"
#include "runtime/unicode.hpp"

// Last: Xlib defines macros (None, True, Status) that clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x_devices/physical_keyboard.hpp"
#include "support/x_devices/xtest_device_keys.hpp"

namespace quillor::injection {
namespace {

using platform::Key;
using platform::KeyKind;
using testing::GtkLoop;
using testing::ScopedLayout;
using testing::TargetWindow;

const std::string kDictated = "Hej d\u00e5\nrad 2\tX \U0001F600";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The core keyboard mapping, to check that temporary remapping leaves nothing behind.
std::vector<KeySym> core_mapping(Display* d) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> out(syms, syms + (max - min + 1) * per);
  XFree(syms);
  return out;
}

bool key_down(Display* d, int keycode) {
  char keys[32];
  XQueryKeymap(d, keys);
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

// The CLIPBOARD's text as another X client pastes it, or none.
std::optional<std::string> clipboard_as_pasted() {
  const auto read = testing::run_command({QUILLOR_CLIPBOARD_READER});
  if (read.status != 0) return std::nullopt;
  return read.output;
}

bool wait_pasted(const std::string& text) {
  return testing::poll_until([&] { return clipboard_as_pasted() == text; });
}

// The real keyboard with faults switched on by the test: a connection that does not open, a
// refused paste modifier or typing, or one run of text cut off after all but its last character
// (keys went out, then the connection failed).
class FaultyKeyboard final : public platform::KeyboardService {
 public:
  explicit FaultyKeyboard(std::shared_ptr<platform::KeyboardService> real)
      : real_(std::move(real)) {}
  std::atomic<bool> no_open{false};
  std::atomic<bool> refuse_paste_modifier{false};
  std::atomic<bool> refuse_typing{false};
  std::atomic<bool> cut_next_run{false};

  Result<std::unique_ptr<platform::KeyboardConnection>> open() override {
    if (no_open) return Err("XTEST: the keyboard connection did not open");
    auto opened = real_->open();
    if (!opened) return Err(std::move(opened).error());
    return std::unique_ptr<platform::KeyboardConnection>(
        std::make_unique<Connection>(*this, std::move(*opened)));
  }

 private:
  class Connection final : public platform::KeyboardConnection {
   public:
    Connection(FaultyKeyboard& owner, std::unique_ptr<platform::KeyboardConnection> real)
        : owner_(owner), real_(std::move(real)) {}
    void prepare(std::string_view text) override { real_->prepare(text); }
    Result<void> type_text(std::string_view text) override {
      if (owner_.refuse_typing) return Err("refused");
      if (owner_.cut_next_run.exchange(false)) {
        const auto scalars = to_scalars(text);
        if (auto typed = real_->type_text(from_scalars(scalars.substr(0, scalars.size() - 1)));
            !typed)
          return typed;
        return Err("the X connection was lost");
      }
      return real_->type_text(text);
    }
    Result<void> click(Key key) override { return real_->click(key); }
    Result<void> press(Key key) override {
      if (owner_.refuse_paste_modifier && key == Key::named(KeyKind::PasteModifier))
        return Err("refused");
      return real_->press(key);
    }
    Result<void> release(Key key) override { return real_->release(key); }

   private:
    FaultyKeyboard& owner_;
    std::unique_ptr<platform::KeyboardConnection> real_;
  };
  std::shared_ptr<platform::KeyboardService> real_;
};

class InjectionGui : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testing::display_name().empty()) << "gui tests need DISPLAY (scripts/e2e/xstack)";
    testing::isolate_user_dirs();
    display_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(display_) << "cannot open " << testing::display_name();
  }
  std::shared_ptr<platform::XTestKeyboardService> keyboard_ =
      std::make_shared<platform::XTestKeyboardService>();
  DisplayPtr display_;
};

TEST_F(InjectionGui, KeystrokesArriveExactlyOnSwedishAndUsLayouts) {
  for (const char* layout : {"se", "us"}) {
    SCOPED_TRACE(layout);
    ScopedLayout scoped(layout);
    ASSERT_TRUE(scoped.ok());
    const auto mapping_before = core_mapping(display_.get());
    TargetWindow target;
    ASSERT_TRUE(target.wait_focused());
    KeystrokeInjector injector(keyboard_);
    const std::string text =
        kDictated + " \u00c5\u00c4\u00d6 @{[]}\\|~$\u20ac \u00e9e\u0301 \u00e5\u00e4";
    auto result = injector.inject(text);
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(target.wait_text(text)) << target.text();
    EXPECT_EQ(target.report().value("modified_keys", -1), 0);
    ASSERT_TRUE(injector.delete_chars(2));
    EXPECT_TRUE(target.wait_text(text.substr(0, text.size() - std::strlen("\u00e5\u00e4"))))
        << target.text();
    // Spare keys come off once the target has had time to translate what was typed with them.
    EXPECT_TRUE(testing::poll_until([&] { return core_mapping(display_.get()) == mapping_before; },
                                    std::chrono::seconds(15)))
        << "spare keys are unmapped again";
  }
}

// Far more distinct characters than the spare keys hold at once, so their characters are replaced
// several times while a busy target still works through what came before: every character
// arrives as it was dictated, in both ways a text reaches the keyboard.
TEST_F(InjectionGui, LongTextWithManyDistinctMissingCharactersArrivesExactly) {
  ScopedLayout scoped("us");
  ASSERT_TRUE(scoped.ok());
  Display* d = display_.get();
  const auto mapping_before = core_mapping(d);
  XkbStateRec state_before{};
  XkbGetState(d, XkbUseCoreKbd, &state_before);

  // 400 distinct characters no US layout has (Latin Extended, Greek, Cyrillic capitals and small
  // letters, emoji), between plain words, capitals, line breaks and tabs.
  std::u32string missing;
  for (char32_t c = 0x0100; c < 0x0180; ++c) missing += c;
  for (char32_t c = 0x0391; c < 0x03ca; ++c) missing += c;
  for (char32_t c = 0x0410; c < 0x0450; ++c) missing += c;
  for (char32_t c = 0x1F600; c < 0x1F650; ++c) missing += c;
  std::string text;
  for (std::size_t i = 0; i < 3 * missing.size(); ++i) {
    const std::size_t at = (i * 7) % missing.size();
    text += from_scalars(missing.substr(at, 1));
    if (i % 11 == 0) text += " Ord";
    if (i % 37 == 0) text += "\n";
    if (i % 53 == 0) text += "\t";
  }

  struct Way {
    const char* name;
    bool prepared;
  };
  for (const Way way : {Way{"run by run", false}, Way{"prepared as a whole", true}}) {
    SCOPED_TRACE(way.name);
    TargetWindow target;
    ASSERT_TRUE(target.wait_focused());
    if (way.prepared) {
      auto opened = keyboard_->open();
      ASSERT_TRUE(opened) << opened.error().chain();
      auto& keys = **opened;
      keys.prepare(text);
      for (const auto& token : tokenize_for_keystrokes(text)) {
        Result<void> r = Ok();
        if (token.kind == KeystrokeToken::Kind::Text) r = keys.type_text(token.text);
        if (token.kind == KeystrokeToken::Kind::Return) r = keys.click(Key::named(KeyKind::Return));
        if (token.kind == KeystrokeToken::Kind::Tab) r = keys.click(Key::named(KeyKind::Tab));
        ASSERT_TRUE(r) << r.error().chain();
      }
    } else {
      KeystrokeInjector injector(keyboard_);
      auto result = injector.inject(text);
      ASSERT_TRUE(result) << result.error().chain();
    }
    EXPECT_TRUE(
        testing::poll_until([&] { return target.text() == text; }, std::chrono::seconds(60)))
        << "arrived " << scalar_count(target.text()) << " of " << scalar_count(text)
        << " characters";
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.locked_group, state_before.locked_group) << "the layout's own group again";
  }
  EXPECT_TRUE(testing::poll_until([&] { return keyboard_->spare_keys_restored(); },
                                  std::chrono::seconds(30)));
  EXPECT_EQ(core_mapping(d), mapping_before) << "spare keys are unmapped again";
}

// The user holds right Control (a push-to-talk trigger) on a keyboard of their own while text is
// typed: the letters must not become shortcuts, and the key is held again afterwards.
TEST_F(InjectionGui, HeldRightControlDoesNotTurnLettersIntoShortcuts) {
  Display* d = display_.get();
  const KeyCode right_control = XKeysymToKeycode(d, XK_Control_R);
  ASSERT_NE(right_control, 0);
  testing::PhysicalKeyboard keyboard_of_the_user(d);
  keyboard_of_the_user.release_at_end(right_control);
  XDevice* physical = keyboard_of_the_user.device();
  auto press_physical = [&](bool down) {
    if (physical != nullptr) {
      XTestFakeDeviceKeyEvent(d, physical, right_control, down ? True : False, nullptr, 0,
                              CurrentTime);
    } else {
      XTestFakeKeyEvent(d, right_control, down ? True : False, CurrentTime);
    }
    XSync(d, False);
  };

  TargetWindow target;
  ASSERT_TRUE(target.wait_focused());
  press_physical(true);
  ASSERT_TRUE(testing::poll_until([&] { return key_down(d, right_control); }));

  KeystrokeInjector injector(keyboard_);
  auto result = injector.inject("ava\nsbx");
  press_physical(false);  // released at the end whatever happened
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(target.wait_text("ava\nsbx")) << target.text();
  EXPECT_EQ(target.report().value("modified_keys", -1), 0);
  EXPECT_TRUE(testing::poll_until([&] { return !key_down(d, right_control); }))
      << "no modifier is left stuck";
}

TEST_F(InjectionGui, HeldRightControlIsHeldAgainAfterTyping) {
  Display* d = display_.get();
  const KeyCode right_control = XKeysymToKeycode(d, XK_Control_R);
  testing::PhysicalKeyboard keyboard_of_the_user(d);
  keyboard_of_the_user.release_at_end(right_control);
  XDevice* physical = keyboard_of_the_user.device();
  if (physical == nullptr) GTEST_SKIP() << "the X server has no keyboard device besides XTest";
  TargetWindow target;
  ASSERT_TRUE(target.wait_focused());
  XTestFakeDeviceKeyEvent(d, physical, right_control, True, nullptr, 0, CurrentTime);
  XSync(d, False);
  KeystrokeInjector injector(keyboard_);
  ASSERT_TRUE(injector.inject("x"));
  EXPECT_TRUE(target.wait_text("x"));
  EXPECT_TRUE(key_down(d, right_control)) << "the user's key is pressed back";
  XTestFakeDeviceKeyEvent(d, physical, right_control, False, nullptr, 0, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(testing::poll_until([&] { return !key_down(d, right_control); }));
}

// Every modifier the service lifts, held while a connection types by a keyboard of the user's (the
// server's own keyboard device) or by another XTest client (automation, an on-screen keyboard),
// which lets go of it during the typing or keeps holding it. No key may stay down that nobody
// holds, neither in the core keyboard's state nor on the XTest device, where it would swallow the
// next XTest press of the key; a key the user's keyboard still holds is held again after typing.
TEST_F(InjectionGui, HeldModifiersAreLiftedForTypingAndNeverLeftDown) {
  enum class Holder { keyboard, xtest };
  struct Row {
    const char* name;
    KeySym key;
    Holder holder;
    bool lets_go_while_typing;
  };
  std::vector<Row> rows;
  const std::pair<const char*, KeySym> modifiers[] = {{"left Shift", XK_Shift_L},
                                                      {"right Control", XK_Control_R},
                                                      {"left Alt (Mod1)", XK_Alt_L},
                                                      {"left Super (Mod4)", XK_Super_L},
                                                      {"AltGr (Mod5)", XK_ISO_Level3_Shift}};
  for (const auto& [name, key] : modifiers) {
    for (Holder holder : {Holder::keyboard, Holder::xtest}) {
      for (bool lets_go : {true, false}) rows.push_back({name, key, holder, lets_go});
    }
  }

  Display* d = display_.get();
  testing::PhysicalKeyboard keyboard_of_the_user(d);
  if (keyboard_of_the_user.device() == nullptr)
    GTEST_SKIP() << "the X server has no keyboard device besides XTest";
  TargetWindow target;
  ASSERT_TRUE(target.wait_focused());
  std::string typed;
  for (const Row& row : rows) {
    const std::string name =
        std::string(row.name) +
        (row.holder == Holder::keyboard ? " on the user's keyboard" : " through XTest") +
        (row.lets_go_while_typing ? ", let go while typing" : ", kept held");
    SCOPED_TRACE(name);
    const KeyCode key = XKeysymToKeycode(d, row.key);
    ASSERT_NE(key, 0);
    keyboard_of_the_user.release_at_end(key);
    auto hold = [&](bool down) {
      if (row.holder == Holder::keyboard) {
        XTestFakeDeviceKeyEvent(d, keyboard_of_the_user.device(), key, down ? True : False, nullptr,
                                0, CurrentTime);
      } else {
        XTestFakeKeyEvent(d, key, down ? True : False, CurrentTime);
      }
      XSync(d, False);
    };
    auto nothing_down = [&] {
      return !key_down(d, key) && !testing::down_on_xtest_keyboards(d, key);
    };

    hold(true);
    ASSERT_TRUE(key_down(d, key));
    {
      auto connection = keyboard_->open();
      ASSERT_TRUE(connection) << connection.error().chain();
      ASSERT_TRUE((*connection)->type_text("ab"));
      if (row.lets_go_while_typing) hold(false);
    }
    typed += "ab";
    EXPECT_TRUE(target.wait_text(typed)) << "typed without the modifier: " << target.text();
    if (row.lets_go_while_typing) {
      EXPECT_TRUE(nothing_down()) << "a key let go of while typing is not pressed back";
    } else {
      // Held again only where a keyboard of the user's still holds it: for an XTest holder
      // nothing tells whether it let go meanwhile.
      EXPECT_EQ(key_down(d, key), row.holder == Holder::keyboard);
      hold(false);
      EXPECT_TRUE(testing::poll_until(nothing_down)) << "the user's release leaves nothing down";
    }
    // The next XTest press of the key is seen (a stale press on the XTest device swallows it).
    XTestFakeKeyEvent(d, key, True, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(key_down(d, key)) << "a later XTest press of the key is seen";
    XTestFakeKeyEvent(d, key, False, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(nothing_down());
  }
  EXPECT_EQ(target.report().value("modified_keys", -1), 0);
}

TEST_F(InjectionGui, CapsLockDoesNotChangeTheTypedCase) {
  Display* d = display_.get();
  TargetWindow target;
  ASSERT_TRUE(target.wait_focused());
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
  XSync(d, False);
  KeystrokeInjector injector(keyboard_);
  auto result = injector.inject("aB \u00e5\u00c4 \u0101");
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
  XSync(d, False);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(target.wait_text("aB \u00e5\u00c4 \u0101")) << target.text();
  EXPECT_TRUE(state.locked_mods & LockMask) << "Caps Lock is locked again afterwards";
}

class ClipboardGui : public InjectionGui {
 protected:
  void SetUp() override {
    InjectionGui::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(GtkLoop::instance().ok());
    GtkLoop::instance().run([this] { clipboards_ = platform::GtkClipboardService::create(); });
    auto opened = clipboards_->open();
    ASSERT_TRUE(opened) << opened.error().chain();
    clipboard_ = *opened;
  }
  std::shared_ptr<platform::GtkClipboardService> clipboards_;
  std::shared_ptr<platform::Clipboard> clipboard_;
};

TEST_F(ClipboardGui, PasteThenRestoreThePreviousTextOrClear) {
  // Another application owns the clipboard with its own text.
  TargetWindow target({"--own-clipboard", "tidigare text"});
  ASSERT_TRUE(target.wait_focused());
  ASSERT_TRUE(testing::poll_until([&] {
    auto read = clipboard_->read_text();
    return read && *read == std::optional<std::string>("tidigare text");
  }));

  ClipboardInjector injector(clipboards_, keyboard_, sleep_thread);
  auto pasted = injector.inject(kDictated);
  ASSERT_TRUE(pasted) << pasted.error().chain();
  EXPECT_TRUE(target.wait_text(kDictated)) << target.text();
  auto restored = clipboard_->read_text();
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, std::optional<std::string>("tidigare text"));

  // No text before: empty after.
  ASSERT_TRUE(clipboard_->clear());
  ASSERT_TRUE(testing::poll_until([&] {
    auto read = clipboard_->read_text();
    return read && !*read;
  }));
  ASSERT_TRUE(injector.inject("igen"));
  EXPECT_TRUE(target.wait_text(kDictated + "igen")) << target.text();
  auto cleared = clipboard_->read_text();
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(*cleared);
}

// A request whose caller gave up waiting for a busy GTK thread never runs later: it would
// replace whatever the clipboard holds by then (the user's text, put back after a paste).
TEST_F(ClipboardGui, WorkOfACallerThatGaveUpIsDropped) {
  ASSERT_TRUE(clipboard_->set_text("the user's text"));
  std::promise<void> entered, release;
  std::thread busy([&] {
    GtkLoop::instance().run([&] {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  auto late = clipboard_->set_text("dictated");
  release.set_value();
  busy.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the GTK main loop did not run the clipboard request");
  // Whatever was queued before these runs has run by now.
  GtkLoop::instance().run([] {});
  GtkLoop::instance().run([] {});
  auto read = clipboard_->read_text();
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, std::optional<std::string>("the user's text"));
}

// A target that asks for the clipboard only after the fixed 300 ms still pastes the dictated
// text: the old text is put back once the target has fetched the new one.
TEST_F(ClipboardGui, SlowTargetStillPastesTheDictatedText) {
  TargetWindow target({"--own-clipboard", "gammalt", "--paste-delay-ms", "700"});
  ASSERT_TRUE(target.wait_focused());
  ASSERT_TRUE(testing::poll_until([&] {
    auto read = clipboard_->read_text();
    return read && *read == std::optional<std::string>("gammalt");
  }));
  ClipboardInjector injector(clipboards_, keyboard_, sleep_thread);
  ASSERT_TRUE(injector.inject("nytt"));
  EXPECT_TRUE(target.wait_text("nytt")) << target.text();
  auto restored = clipboard_->read_text();
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, std::optional<std::string>("gammalt"));
}

// With the default order (keystrokes, then the clipboard) and no method delivering the words,
// the dictated text is what another application pastes, not the user's older text.
TEST_F(ClipboardGui, AFinalThatNoMethodDeliversStaysOnTheClipboardToPaste) {
  struct Row {
    const char* name;
    bool no_open;
    bool refuse_keys;
  };
  const Row rows[] = {
      {"the keyboard does not open", true, false},
      {"typing and the paste modifier are refused", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TargetWindow target({"--own-clipboard", "tidigare text"});
    ASSERT_TRUE(target.wait_focused());
    ASSERT_TRUE(wait_pasted("tidigare text"));
    auto keyboard = std::make_shared<FaultyKeyboard>(keyboard_);
    keyboard->no_open = row.no_open;
    keyboard->refuse_typing = row.refuse_keys;
    keyboard->refuse_paste_modifier = row.refuse_keys;
    auto engine =
        new_injection(load_injection_profiles("/nonexistent"), {keyboard, clipboards_, {}});
    auto written = engine->apply_final_text("gedit", kDictated, FinalAction::Write);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message().rfind("all injection methods failed: keystroke: ", 0), 0u)
        << written.error().message();
    EXPECT_EQ(clipboard_as_pasted(), kDictated);
    EXPECT_EQ(target.text(), "");
  }
}

// Live typing on the real keyboard whose connection fails partway through a partial: the screen
// is then unknown, so no later step answers success without typing, and the final is not typed
// after the stale fragment but left on the clipboard for the user.
TEST_F(ClipboardGui, AfterACutOffPartialNothingIsTypedOverItAndTheFinalIsOnTheClipboard) {
  TargetWindow target;
  ASSERT_TRUE(target.wait_focused());
  auto keyboard = std::make_shared<FaultyKeyboard>(keyboard_);
  auto engine = new_injection(load_injection_profiles("/nonexistent"), {keyboard, clipboards_, {}});
  engine->reset_live_text();
  ASSERT_TRUE(engine->type_live_partial("gedit", "Journal: patienten hade"));
  ASSERT_TRUE(target.wait_text("Journal: patienten hade")) << target.text();

  keyboard->cut_next_run = true;
  EXPECT_FALSE(engine->type_live_partial("gedit", "Journal: patienten hade ont"));
  const std::string fragment = "Journal: patienten hade on";
  ASSERT_TRUE(target.wait_text(fragment)) << target.text();

  EXPECT_FALSE(engine->type_live_partial("gedit", "Journal: patienten har feber"))
      << "a step that sends nothing does not answer success";
  const std::string final_text = "Journal: Patienten har feber i tre dagar.";
  auto written = engine->apply_final_text("gedit", final_text, FinalAction::Write);
  EXPECT_FALSE(written) << "the final was typed after the fragment";

  // A marker typed afterwards arrives right after the fragment: nothing came in between.
  KeystrokeInjector marker(keyboard_);
  ASSERT_TRUE(marker.inject("|"));
  EXPECT_TRUE(target.wait_text(fragment + "|")) << target.text();
  EXPECT_EQ(clipboard_as_pasted(), final_text);
}

// What reaches the clipboard while a paste waits for a target that never fetches stays there:
// the user's older text goes back only over the paste's own offer.
TEST_F(ClipboardGui, WhatReachesTheClipboardDuringThePastesWaitIsNeverUndone) {
  struct Row {
    const char* name;
    std::function<void()> during_the_wait;
    std::string pasted_after;
  };
  std::unique_ptr<TargetWindow> elsewhere;
  const Row rows[] = {
      {"nothing", [] {}, "tidigare text"},
      {"a note of the program through the same clipboard",
       [&] { ASSERT_TRUE(clipboard_->set_text("Anamnes:\nFeber i tre dagar.")); },
       "Anamnes:\nFeber i tre dagar."},
      {"a copy in another application",
       [&] {
         elsewhere = std::make_unique<TargetWindow>(
             std::vector<std::string>{"--own-clipboard", "kopierat i journalen"});
         ASSERT_TRUE(wait_pasted("kopierat i journalen"));
       },
       "kopierat i journalen"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TargetWindow target({"--own-clipboard", "tidigare text", "--ignore-paste"});
    ASSERT_TRUE(target.wait_focused());
    ASSERT_TRUE(wait_pasted("tidigare text"));
    ClipboardInjector injector(clipboards_, keyboard_, [&](std::chrono::milliseconds d) {
      if (d == CLIPBOARD_RESTORE_DELAY) row.during_the_wait();
      sleep_thread(d);
    });
    ASSERT_TRUE(injector.inject("dikterat"));
    EXPECT_EQ(target.report().value("pastes", -1), 1);
    EXPECT_EQ(clipboard_as_pasted(), row.pasted_after);
    elsewhere.reset();
  }
}

TEST_F(ClipboardGui, EngineUsesTheApplicationsOrderAndDeletesItsSegment) {
  TargetWindow target({"--class", "TakeCare"});
  ASSERT_TRUE(target.wait_focused());
  platform::EwmhFrontmostApp frontmost;
  FrontmostApp app;
  ASSERT_TRUE(testing::poll_until([&] {
    app = detect_frontmost_app(frontmost);
    return app.name == "takecare";
  })) << app.name;
  EXPECT_EQ(app.category, AppCategory::Ehr);

  auto engine =
      new_injection(load_injection_profiles("/nonexistent"), {keyboard_, clipboards_, {}});
  auto written =
      engine->apply_final_text(app.name, "Status: \u00e5terbes\u00f6k", FinalAction::Write);
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(written->method, "clipboard");
  EXPECT_TRUE(target.wait_text("Status: \u00e5terbes\u00f6k")) << target.text();
  ASSERT_TRUE(engine->apply_final_text(app.name, "", FinalAction::DeleteLast));
  EXPECT_TRUE(target.wait_text("")) << target.text();
}

TEST_F(InjectionGui, FrontmostApplicationComesFromTheActiveWindow) {
  platform::EwmhFrontmostApp frontmost;
  struct Row {
    const char* window_class;
    const char* name;
    AppCategory category;
  };
  const Row rows[] = {{"Google-chrome", "google-chrome", AppCategory::Browser},
                      {"Thunderbird", "thunderbird", AppCategory::Email},
                      {"Gedit", "gedit", AppCategory::Other}};
  std::vector<std::unique_ptr<TargetWindow>> windows;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.window_class);
    windows.push_back(
        std::make_unique<TargetWindow>(std::vector<std::string>{"--class", row.window_class}));
    ASSERT_TRUE(windows.back()->wait_focused());
    FrontmostApp app;
    EXPECT_TRUE(testing::poll_until([&] {
      app = detect_frontmost_app(frontmost);
      return app.name == row.name;
    })) << app.name;
    EXPECT_EQ(app.category, row.category);
  }
}

}  // namespace
}  // namespace quillor::injection
