// Prints "<figure>: <value> <unit>" lines: the time from an XTest key press to start_dictation
// being called and to "listening", through the raw listener (right Control) and through a key
// grab (ctrl+shift+d). Needs DISPLAY. Toggle mode, so every press is one start or one stop.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fakes/hotkey_host_fake.hpp"
#include "fakes/rawinput_fake.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/raw_hotkeys.hpp"
#include "platform/grabs/x11_global_shortcuts.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace quillor;
using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;
using Phase = fakes::FakeHotkeyHost::Phase;

constexpr int kRounds = 100;

// Steady-clock ticks, with 0 for not yet happened. Atomic because the host's callbacks store them
// while `measure` polls.
struct Stamps {
  std::atomic<WallClock::rep> start_entered{0};
  std::atomic<WallClock::rep> listening{0};
};

double ms(WallClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void print_figures(const char* path, std::vector<double> to_start,
                   std::vector<double> to_listening) {
  auto report = [&](const char* what, std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    // The vectors must not be empty; `measure` gets here only after all its rounds. With 100
    // values the median is index 50 and p95 is index 95, the 96th smallest.
    const double median = v[v.size() / 2];
    const double p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
    std::printf("%s_press_to_%s_median: %.3f ms\n", path, what, median);
    std::printf("%s_press_to_%s_p95: %.3f ms\n", path, what, p95);
  };
  report("start_dictation", to_start);
  report("listening", to_listening);
}

// Presses `x_keycode` kRounds times for a start and once more for the stop each round.
bool measure(Display* hands, fakes::FakeHotkeyHost& core, Stamps& stamps, unsigned x_keycode,
             const char* path) {
  std::vector<double> to_start, to_listening;
  for (int i = 0; i < kRounds; ++i) {
    // Cleared before the press, or the wait below would be met by the previous round's stamp and
    // return at once.
    stamps.start_entered = 0;
    stamps.listening = 0;
    const auto t0 = WallClock::now();
    XTestFakeKeyEvent(hands, x_keycode, True, CurrentTime);
    // Xlib buffers requests; without the flush the press could stay in this process while the wait
    // runs out.
    XFlush(hands);
    if (!core.wait_until([&] { return stamps.listening.load() != 0; })) {
      std::fprintf(stderr, "%s: no start after a press\n", path);
      return false;
    }
    // The first release must precede the second press, since a key still held down gives no new
    // press. In toggle mode that second press is the stop.
    XTestFakeKeyEvent(hands, x_keycode, False, CurrentTime);
    XTestFakeKeyEvent(hands, x_keycode, True, CurrentTime);
    XTestFakeKeyEvent(hands, x_keycode, False, CurrentTime);
    XFlush(hands);
    // Waits for the stop to take effect, so the next round's press starts a dictation rather than
    // meeting the old one.
    if (!core.wait_until([&] { return core.phase() == Phase::none; })) {
      std::fprintf(stderr, "%s: no stop after a press\n", path);
      return false;
    }
    // Both sides are durations since the steady clock's epoch, so their difference is the latency:
    // a stamp 2,500,000 ns after `t0` gives 2.5 ms.
    to_start.push_back(
        ms(WallClock::duration(stamps.start_entered.load()) - t0.time_since_epoch()));
    to_listening.push_back(
        ms(WallClock::duration(stamps.listening.load()) - t0.time_since_epoch()));
  }
  print_figures(path, to_start, to_listening);
  return true;
}

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "hotkey_bench needs an X display (DISPLAY)\n");
    return 2;
  }
  Display* hands = XOpenDisplay(nullptr);
  if (!hands) return 2;

  Runtime runtime(2, 1);
  SteadyClock clock;
  auto shortcuts = platform::X11GlobalShortcuts::open();
  if (!shortcuts) {
    std::fprintf(stderr, "%s\n", shortcuts.error().chain().c_str());
    return 1;
  }
  std::atomic<bool> connected{false};
  hotkey::RawHotkeys raw(hotkey::RawHotkeys::Options{[&]() {
                                                       auto source = platform::open_x11_raw_input();
                                                       if (source) connected = true;
                                                       return source;
                                                     },
                                                     std::make_shared<fakes::FakeInjectionQuiet>(),
                                                     100ms});
  auto core = std::make_shared<fakes::FakeHotkeyHost>(runtime.executor(), clock, **shortcuts, raw);
  core->toggle_flag = true;
  Stamps stamps;
  core->on_start_entered = [&] {
    stamps.start_entered = WallClock::now().time_since_epoch().count();
  };
  core->on_listening = [&] { stamps.listening = WallClock::now().time_since_epoch().count(); };
  // The handler keeps a weak reference: the host is built on the shortcuts object, which therefore
  // does not keep the host alive in return.
  std::weak_ptr<fakes::FakeHotkeyHost> weak = core;
  (*shortcuts)->set_handler([weak](const platform::Shortcut& s, platform::ShortcutState st) {
    hotkey::on_global_shortcut(weak.lock(), s, st);
  });

  // Waits until the raw source has opened, since a key pressed earlier would go unseen. From here
  // `ok` short-circuits: a failed step skips the later registrations and measurements, while the
  // clean-up still runs.
  bool ok = hotkey::register_hotkey(core, "right_ctrl").ok() &&
            core->wait_until([&] { return connected.load(); });
  ok = ok && measure(hands, *core, stamps, XKeysymToKeycode(hands, XK_Control_R), "raw");

  ok = ok && hotkey::register_hotkey(core, "ctrl+shift+d").ok();
  // As set_settings does after a hotkey change: the old trigger's last release may not have
  // reached the listener before its target was replaced.
  core->press_state().reset();
  // Both modifiers stay down through all the rounds, so `measure` need only press and release d to
  // complete the combination. They go down before it takes its first `t0`, outside the timing.
  const unsigned ctrl = XKeysymToKeycode(hands, XK_Control_L);
  const unsigned shift = XKeysymToKeycode(hands, XK_Shift_L);
  XTestFakeKeyEvent(hands, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(hands, shift, True, CurrentTime);
  XFlush(hands);
  ok = ok && measure(hands, *core, stamps, XKeysymToKeycode(hands, XK_d), "grab");
  XTestFakeKeyEvent(hands, shift, False, CurrentTime);
  XTestFakeKeyEvent(hands, ctrl, False, CurrentTime);
  // Waits for the server to process the releases, so no modifier is left held once the connection
  // closes.
  XSync(hands, False);

  (*shortcuts)->set_handler({});
  runtime.shutdown();
  XCloseDisplay(hands);
  return ok ? 0 : 1;
}
