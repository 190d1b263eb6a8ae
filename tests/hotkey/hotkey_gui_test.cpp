// Hotkeys against a real X server: key grabs, XInput2 raw events and XTest as the user's hands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "fakes/hotkey_host_fake.hpp"
#include "fakes/rawinput_fake.hpp"
#include "hotkey/capture.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/raw_hotkeys.hpp"
#include "platform/grabs/x11_global_shortcuts.hpp"
#include "platform/keyboard/xtest_keyboard_x11.hpp"
#include "platform/rawinput/x_key_map.hpp"
#include "runtime/runtime.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include "platform/rawinput/raw_input_x11.hpp"
#include "support/x_devices/physical_keyboard.hpp"

namespace quillor::hotkey {
namespace {

using namespace std::chrono_literals;
using Phase = fakes::FakeHotkeyHost::Phase;

// Lets a unique_ptr own an Xlib connection, so it is closed also when an ASSERT leaves a test
// early.
struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Holds the listener back before its next event while closed, as a busy thread would be: the
// X server's events queue up on its connection meanwhile.
class ListenerGate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      closed_ = false;
    }
    cv_.notify_all();
  }
  // Returns at once while the gate is open. The predicate is checked before waiting and after each
  // wakeup, so an open() that came first is not missed and a spurious wakeup lets nothing through.
  void pass() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Counts the events the listener has finished handling, so a test knows when one was seen.
class CountingSource final : public platform::RawInputSource {
 public:
  // The counters and the gate are held by reference and belong to the fixture, which must outlive
  // this source.
  CountingSource(std::unique_ptr<platform::RawInputSource> inner, std::atomic<int>& handled,
                 std::atomic<int>& last_button_up, ListenerGate& gate)
      : inner_(std::move(inner)), handled_(handled), last_button_up_(last_button_up), gate_(gate) {}
  Result<void> run(const Callback& callback) override {
    return inner_->run([&](const platform::RawInputEvent& e) {
      // The gate comes before the callback, so a closed gate keeps the event from the hotkey code
      // altogether. The counters come after it, so a test that sees them change knows the callback
      // has returned.
      gate_.pass();
      callback(e);
      if (e.kind == platform::RawInputKind::button_up) last_button_up_ = e.button;
      handled_ += 1;
    });
  }
  // Only the inner source is told to stop; a listener waiting at a closed gate stays there until
  // open() is called.
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<platform::RawInputSource> inner_;
  std::atomic<int>& handled_;
  std::atomic<int>& last_button_up_;
  ListenerGate& gate_;
};

// Holding a key is part of the gesture: dictation stops on a release after 400 ms or more.
void hold_key_down() {
  std::this_thread::sleep_for(600ms);
}

class HotkeyGui : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT leaves SetUp early, but TearDown still runs, which is why it
    // checks the pointers it uses.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (DISPLAY)";
    hands_.reset(XOpenDisplay(nullptr));
    ASSERT_TRUE(hands_) << "cannot open DISPLAY";
    // A short auto-repeat delay so that every hold below repeats many times.
    XkbGetAutoRepeatRate(hands_.get(), XkbUseCoreKbd, &repeat_delay_, &repeat_interval_);
    // After 100 ms a held key repeats every 20 ms, so a hold of 600 ms has room for about (600 -
    // 100) / 20 = 25 repeats. The rate belongs to the server and not to this connection, so the
    // old one is read first and put back in TearDown.
    XkbSetAutoRepeatRate(hands_.get(), XkbUseCoreKbd, 100, 20);
    XSync(hands_.get(), False);

    runtime_ = std::make_unique<Runtime>(2, 1);
    auto shortcuts = platform::X11GlobalShortcuts::open();
    ASSERT_TRUE(shortcuts.ok()) << shortcuts.error().chain();
    shortcuts_ = std::move(*shortcuts);
    // The opener may be called again after a lost connection, from a thread other than the test's.
    // Whatever it shares with the test is therefore atomic or behind a mutex.
    raw_ = std::make_unique<RawHotkeys>(RawHotkeys::Options{
        [this]() -> Result<std::unique_ptr<platform::RawInputSource>> {
          std::unique_ptr<platform::XConnection> prepared;
          {
            std::lock_guard lock(prepared_mutex_);
            // Moving the prepared connection out leaves prepared_ empty, so it serves one open and
            // the next open makes a connection of its own.
            prepared = std::move(prepared_);
          }
          auto source = prepared ? platform::open_x11_raw_input_on(std::move(prepared))
                                 : platform::open_x11_raw_input();
          if (!source) return source;
          // Counted only after a successful open, so a test can tell a reconnect (2) from the
          // first connection (1).
          raw_opens_ += 1;
          raw_connected_.store(true);
          return std::unique_ptr<platform::RawInputSource>(std::make_unique<CountingSource>(
              std::move(*source), raw_handled_, raw_last_button_up_, gate_));
        },
        quiet_, 100ms});
    core_ =
        std::make_shared<fakes::FakeHotkeyHost>(runtime_->executor(), clock_, *shortcuts_, *raw_);
    // The handler is stored in shortcuts_, and a shared pointer in it would keep the host alive
    // after the fixture has let go of it.
    std::weak_ptr<fakes::FakeHotkeyHost> weak = core_;
    shortcuts_->set_handler([this, weak](const platform::Shortcut& s, platform::ShortcutState st) {
      (st == platform::ShortcutState::pressed ? shortcut_presses_ : shortcut_releases_) += 1;
      on_global_shortcut(weak.lock(), s, st);
    });
  }

  // The sources of events go first: the raw listener, then the shortcut handler, which uses this
  // fixture's counters. Next the runtime shuts down, and only then is the host released, followed
  // by the shortcuts it was built with.
  void TearDown() override {
    raw_.reset();
    if (shortcuts_) shortcuts_->set_handler({});
    if (runtime_) runtime_->shutdown();
    core_.reset();
    shortcuts_.reset();
    if (hands_) {
      XkbSetAutoRepeatRate(hands_.get(), XkbUseCoreKbd, repeat_delay_, repeat_interval_);
      XSync(hands_.get(), False);
    }
  }

  // XKeysymToKeycode gives 0 when no key of the current layout produces the symbol.
  unsigned keycode(KeySym sym) { return XKeysymToKeycode(hands_.get(), sym); }
  void key(unsigned x_keycode, bool down) {
    XTestFakeKeyEvent(hands_.get(), x_keycode, down ? True : False, CurrentTime);
    // XSync returns only when the server has processed the request. Without it the event could sit
    // in Xlib's output buffer while the test already waits for its effect, or be overtaken by
    // requests on another connection.
    XSync(hands_.get(), False);
  }
  void tap_key(unsigned x_keycode) {
    key(x_keycode, true);
    key(x_keycode, false);
  }
  void button(unsigned x_button, bool down) {
    XTestFakeButtonEvent(hands_.get(), x_button, down ? True : False, CurrentTime);
    XSync(hands_.get(), False);
  }
  // Raw triggers must wait for this before sending input, since the listener cannot see events
  // from before it was connected. The flag is never cleared, so it tells nothing about a later
  // reconnect; raw_opens_ does.
  bool wait_raw_connected() {
    return core_->wait_until([this] { return raw_connected_.load(); });
  }
  bool wait_phase(Phase p) {
    return core_->wait_until([this, p] { return core_->phase() == p; });
  }

  DisplayPtr hands_;
  unsigned int repeat_delay_ = 660;
  unsigned int repeat_interval_ = 40;
  std::unique_ptr<Runtime> runtime_;
  SteadyClock clock_;
  std::unique_ptr<platform::X11GlobalShortcuts> shortcuts_;
  std::shared_ptr<fakes::FakeInjectionQuiet> quiet_ = std::make_shared<fakes::FakeInjectionQuiet>();
  // What the opener and CountingSource refer to is declared ahead of raw_. Members are destroyed
  // in reverse order, so the listener goes before the gate, the counters and the mutex.
  std::atomic<bool> raw_connected_{false};
  std::atomic<int> raw_handled_{0};
  // -1 stands for no release seen yet, as 0 is a button number.
  std::atomic<int> raw_last_button_up_{-1};
  ListenerGate gate_;
  std::atomic<int> raw_opens_{0};
  // Guards prepared_, which a test fills while the opener may take it on another thread.
  std::mutex prepared_mutex_;
  std::unique_ptr<platform::XConnection> prepared_;  // the next raw connection, when set
  std::unique_ptr<RawHotkeys> raw_;
  std::shared_ptr<fakes::FakeHotkeyHost> core_;
  std::atomic<int> shortcut_presses_{0};
  std::atomic<int> shortcut_releases_{0};
};

TEST_F(HotkeyGui, AGrabbedCombinationStartsAndStopsOnceThroughAutoRepeat) {
  ASSERT_TRUE(register_hotkey(core_, "ctrl+shift+d").ok());
  const unsigned ctrl = keycode(XK_Control_L), shift = keycode(XK_Shift_L), d = keycode(XK_d);
  key(ctrl, true);
  key(shift, true);
  key(d, true);
  ASSERT_TRUE(wait_phase(Phase::recording));
  hold_key_down();
  key(d, false);
  key(shift, false);
  key(ctrl, false);
  ASSERT_TRUE(wait_phase(Phase::none));
  EXPECT_EQ(core_->starts(), 1);
  EXPECT_EQ(core_->stops(), 1);
  // The handler itself must be called once each way, so auto-repeat is already filtered out before
  // it and not merely ignored by the host.
  EXPECT_EQ(shortcut_presses_.load(), 1);
  EXPECT_EQ(shortcut_releases_.load(), 1);

  // With Num Lock on the grab still matches.
  const unsigned num_lock = keycode(XK_Num_Lock);
  // Num Lock sets a modifier bit of its own, and an X key grab matches the modifiers exactly. A
  // grab made only for Control and Shift would therefore miss this press.
  tap_key(num_lock);
  key(ctrl, true);
  key(shift, true);
  key(d, true);
  EXPECT_TRUE(wait_phase(Phase::recording));
  key(d, false);
  key(shift, false);
  key(ctrl, false);
  // The second tap switches Num Lock off again, as the lock is server state that would carry over
  // into later tests.
  tap_key(num_lock);
  EXPECT_TRUE(core_->wait_until([this] { return core_->stops() == 2; }));
}

TEST_F(HotkeyGui, ACombinationAnotherClientHoldsIsInUse) {
  DisplayPtr other(XOpenDisplay(nullptr));
  ASSERT_TRUE(other);
  const unsigned k = keycode(XK_k);
  XGrabKey(other.get(), static_cast<int>(k), ControlMask | Mod1Mask, DefaultRootWindow(other.get()),
           False, GrabModeAsync, GrabModeAsync);
  // The grab must have reached the server before the probe asks on its own connection, or the
  // probe could get there first and find the combination free.
  XSync(other.get(), False);

  EXPECT_EQ(capture_hotkey_conflicts(core_, "ctrl+alt+k").conflicts,
            std::vector<std::string>{"in_use"});
  EXPECT_EQ(capture_hotkey_conflicts(core_, "ctrl+alt+j").conflicts, std::vector<std::string>{});
  EXPECT_FALSE(shortcuts_->is_registered("ctrl+alt+j")) << "the probe must not keep its grab";
  // Modifiers without a key are no combination, which is a different answer from one that is
  // taken.
  EXPECT_EQ(capture_hotkey_conflicts(core_, "ctrl+alt+").conflicts,
            std::vector<std::string>{"invalid"});

  // Registering meets the same obstacle as the probe but reports it as an error, with the cause
  // after the colon, and must leave nothing registered.
  auto taken = register_hotkey(core_, "ctrl+alt+k");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(
      taken.error().message(),
      "registering hotkey 'ctrl+alt+k' failed: 'ctrl+alt+k' is in use by another application");
  EXPECT_FALSE(shortcuts_->is_registered("ctrl+alt+k"));

  other.reset();  // the other client's grab ends with its connection
  ASSERT_TRUE(register_hotkey(core_, "ctrl+alt+k").ok());
  // By now the host holds this combination itself, so the probe must not take its own grab for a
  // conflict.
  EXPECT_EQ(capture_hotkey_conflicts(core_, "ctrl+alt+k").conflicts, std::vector<std::string>{});
}

TEST_F(HotkeyGui, RightControlAndAnExtraMouseButtonAsRawTriggers) {
  ASSERT_TRUE(register_hotkey(core_, "right_ctrl").ok());
  ASSERT_TRUE(wait_raw_connected());
  const unsigned right_ctrl = keycode(XK_Control_R);
  // Checks the link between the two numberings first: the X keycode must translate to 62, the code
  // behind right_ctrl, or the presses below would test another key.
  ASSERT_EQ(platform::key_code_from_x(right_ctrl), std::optional<std::uint16_t>(62));
  key(right_ctrl, true);
  ASSERT_TRUE(wait_phase(Phase::recording));
  hold_key_down();
  key(right_ctrl, false);
  ASSERT_TRUE(wait_phase(Phase::none));
  EXPECT_EQ(core_->starts(), 1);
  EXPECT_EQ(core_->stops(), 1);

  // Left Control is another key.
  tap_key(keycode(XK_Control_L));

  ASSERT_TRUE(register_hotkey(core_, "mouse:3").ok());
  // X uses buttons 4 to 7 for scrolling, so the extra buttons begin at 8 and the hotkey number is
  // the X number minus 5: 8 is mouse:3.
  button(8, true);
  ASSERT_TRUE(wait_phase(Phase::recording));
  hold_key_down();
  button(8, false);
  ASSERT_TRUE(wait_phase(Phase::none));
  // One start came from right Control and one from the button; a start caused by the left Control
  // tap would make it three.
  EXPECT_EQ(core_->starts(), 2);
  EXPECT_EQ(core_->stops(), 2);
}

// The user holds right Control, the push-to-talk trigger, on a keyboard of their own while a
// very short injection runs (a delete-last). The keyboard service lifts the key through XTest
// and presses it back before the injection ends; the listener may read those events only after
// the in-flight count has dropped. Dictation must go on while the key is held.
TEST_F(HotkeyGui, SyntheticReleaseOfAHeldTriggerIsNotTheUsersRelease) {
  Display* d = hands_.get();
  testing::PhysicalKeyboard keyboard_of_the_user(d);
  XDevice* physical = keyboard_of_the_user.device();
  if (physical == nullptr) GTEST_SKIP() << "the X server has no keyboard device besides XTest";
  const unsigned right_ctrl = keycode(XK_Control_R);
  keyboard_of_the_user.release_at_end(right_ctrl);
  // Sends the key through the physical keyboard's device. The key() helper would use XTest's own
  // keyboard, the same one the keyboard service types on, and the user's hold could not be told
  // from the synthetic events.
  auto physical_key = [&](bool down) {
    XTestFakeDeviceKeyEvent(d, physical, right_ctrl, down ? True : False, nullptr, 0, CurrentTime);
    XSync(d, False);
  };
  // A button that is no trigger marks how far the listener has read.
  int marks = 0;
  // Events are handled in order, so once the release of the mark is counted, everything sent
  // before it has been handled too. The marks alternate, 3 (X button 8), then 4 (X button 9), then
  // 3 again, so the value left by the previous round cannot satisfy the wait.
  auto wait_listener_read_everything = [&] {
    const int mark = 3 + (marks++ % 2);  // X buttons 8 and 9
    button(static_cast<unsigned>(mark) + 5, true);
    button(static_cast<unsigned>(mark) + 5, false);
    return core_->wait_until([&] { return raw_last_button_up_.load() == mark; });
  };

  ASSERT_TRUE(register_hotkey(core_, "right_ctrl").ok());
  ASSERT_TRUE(wait_raw_connected());
  struct Row {
    const char* name;
    bool listener_late;
  };
  const Row rows[] = {{"listener reads at once", false}, {"listener reads late", true}};
  platform::XTestKeyboardService keyboard;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The counters run on across the rows, so each row compares with its own starting values.
    const int starts = core_->starts(), stops = core_->stops();
    physical_key(true);
    ASSERT_TRUE(wait_phase(Phase::recording));
    hold_key_down();

    // Closed before the injection begins, so its events wait and are handled only when the count
    // is back at 0 and the quiet period alone can mark them as synthetic.
    if (row.listener_late) gate_.close();
    quiet_->in_flight = 1;  // the injection guard, as the engine opens it
    {
      // The connection is destroyed at the end of this block, before the count drops, so whatever
      // closing it sends still falls within the injection.
      auto connection = keyboard.open();
      ASSERT_TRUE(connection) << connection.error().chain();
      ASSERT_TRUE((*connection)->click(platform::Key::named(platform::KeyKind::Backspace)));
    }
    // The guard's end: the quiet period begins before the count drops.
    quiet_->suppressed = true;
    // If the count dropped first, there would be a moment with neither sign set, and a synthetic
    // release read just then would pass for the user's.
    quiet_->in_flight = 0;
    gate_.open();
    ASSERT_TRUE(wait_listener_read_everything());
    EXPECT_EQ(core_->phase(), Phase::recording) << "dictation went on while the key was held";
    EXPECT_EQ(core_->stops(), stops);
    EXPECT_EQ(core_->starts(), starts + 1);

    quiet_->suppressed = false;  // the quiet period has passed
    physical_key(false);
    ASSERT_TRUE(wait_phase(Phase::none));
    EXPECT_EQ(core_->stops(), stops + 1);
  }
}

TEST_F(HotkeyGui, HoldingARawKeyTriggerStartsOnce) {
  ASSERT_TRUE(register_hotkey(core_, "key:96").ok());
  ASSERT_TRUE(wait_raw_connected());
  const unsigned f5 = keycode(XK_F5);
  key(f5, true);
  ASSERT_TRUE(wait_phase(Phase::recording));
  hold_key_down();
  key(f5, false);
  ASSERT_TRUE(wait_phase(Phase::none));
  // A repeat that ended dictation and began it again during the hold would raise these counts
  // above one.
  EXPECT_EQ(core_->starts(), 1);
  EXPECT_EQ(core_->stops(), 1);
}

TEST_F(HotkeyGui, ALostRawConnectionEndsInARetryNotInTheEndOfTheProcess) {
  // The test opens the listener's connection itself, because it needs a resource on it to name the
  // client to be killed.
  auto connection = platform::XConnection::open();
  ASSERT_TRUE(connection.ok()) << connection.error().chain();
  // Any resource of the connection names its client.
  Display* d = (*connection)->display();
  const Window victim = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // The window must exist on the server before another connection names it in XKillClient. It is
  // never mapped; only its id matters.
  XSync(d, False);
  {
    std::lock_guard lock(prepared_mutex_);
    prepared_ = std::move(*connection);
  }
  ASSERT_TRUE(register_hotkey(core_, "key:96").ok());
  // One open means the listener has taken the prepared connection, so the kill below hits the one
  // in use.
  ASSERT_TRUE(core_->wait_until([this] { return raw_opens_.load() == 1; }));

  // Xlib's default handler for a lost connection exits the process, so a second open can only
  // follow if the loss was handled otherwise.
  XKillClient(hands_.get(), victim);  // the server drops the listener's connection
  XSync(hands_.get(), False);
  ASSERT_TRUE(core_->wait_until([this] { return raw_opens_.load() == 2; }));

  const unsigned f5 = keycode(XK_F5);
  key(f5, true);
  ASSERT_TRUE(wait_phase(Phase::recording));
  hold_key_down();
  // A full press and release shows that the new connection delivers events and that the trigger is
  // still watched.
  key(f5, false);
  EXPECT_TRUE(wait_phase(Phase::none));
}

TEST_F(HotkeyGui, ACaptureTakesOnlyKeysPressedInOurWindow) {
  DisplayPtr windows(XOpenDisplay(nullptr));
  // A connection of its own for focus queries, used by the focus provider as well as by the test
  // and therefore kept behind focus_mutex.
  DisplayPtr focus(XOpenDisplay(nullptr));
  ASSERT_TRUE(windows && focus);
  auto make_window = [&](int x) {
    Window w = XCreateSimpleWindow(windows.get(), DefaultRootWindow(windows.get()), x, 0, 200, 100,
                                   0, 0, 0);
    // Selected before mapping, or the MapNotify could come before anyone asked for it. The wait
    // matters because X refuses the focus to a window that is not viewable.
    XSelectInput(windows.get(), w, StructureNotifyMask);
    XMapWindow(windows.get(), w);
    XFlush(windows.get());
    // Bounded: a window manager that never maps the window must fail the test, not hang it.
    const bool mapped = core_->wait_until([&] {
      XEvent e;
      while (XCheckWindowEvent(windows.get(), w, StructureNotifyMask, &e)) {
        if (e.type == MapNotify) return true;
      }
      return false;
    });
    EXPECT_TRUE(mapped);
    return w;
  };
  const Window ours = make_window(0);
  const Window theirs = make_window(300);
  std::mutex focus_mutex;
  core_->focus_provider = [&] {
    std::lock_guard lock(focus_mutex);
    Window w = 0;
    int revert = 0;
    XGetInputFocus(focus.get(), &w, &revert);
    return w == ours;
  };
  auto focus_on = [&](Window w) {
    XSetInputFocus(windows.get(), w, RevertToParent, CurrentTime);
    XSync(windows.get(), False);
    // A window manager may have its say about the focus, so the test goes on only when the
    // connection used by the provider reports the wanted window.
    return core_->wait_until([&] {
      std::lock_guard lock(focus_mutex);
      Window f = 0;
      int revert = 0;
      XGetInputFocus(focus.get(), &f, &revert);
      return f == w;
    });
  };

  ASSERT_TRUE(focus_on(theirs));
  start_hotkey_capture(core_);
  ASSERT_TRUE(wait_raw_connected());
  const int handled = raw_handled_.load();
  tap_key(keycode(XK_F5));  // typed into the other application: not captured
  // F5 makes two events, a press and a release. Waiting for both to be handled makes the empty
  // list below mean ignored and not merely not yet read.
  ASSERT_TRUE(core_->wait_until([&] { return raw_handled_.load() >= handled + 2; }));
  EXPECT_TRUE(core_->emitted().empty());
  EXPECT_TRUE(raw_->capture_armed());
  ASSERT_TRUE(focus_on(ours));
  tap_key(keycode(XK_F6));
  ASSERT_TRUE(core_->wait_until([&] { return !core_->emitted().empty(); }));
  auto emitted = core_->emitted();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "hotkey://captured");
  EXPECT_EQ(emitted[0].payload.dump(), R"({"hotkey":"key:97","label":"F6"})");
  EXPECT_FALSE(raw_->capture_armed());

  start_hotkey_capture(core_);
  tap_key(keycode(XK_Control_R));
  ASSERT_TRUE(core_->wait_until([&] { return core_->emitted().size() == 2; }));
  // The payload is split because a raw string would leave the escapes for ö as plain text; the
  // compiler joins the three literals.
  EXPECT_EQ(core_->emitted()[1].payload.dump(), R"({"hotkey":"right_ctrl","label":"H)"
                                                "\xC3\xB6"
                                                R"(ger Ctrl"})");

  // The provider refers to local variables of this test, so it is removed before they go out of
  // scope.
  core_->focus_provider = nullptr;
  XDestroyWindow(windows.get(), ours);
  XDestroyWindow(windows.get(), theirs);
  XSync(windows.get(), False);
}

}  // namespace
}  // namespace quillor::hotkey
