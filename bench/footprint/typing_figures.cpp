/*
 * Measures typing speed by sending known texts into a new target window and timing when the window
 * shows them. The entry point builds three texts, runs them through our injector for a median of
 * five rounds, then types the same texts with xdotool at two delays when it is installed. Both
 * paths pass their start time to one shared waiting function, so their figures end at the same
 * kind of moment. One keyboard service serves all our rounds, so its spare keys must be back
 * before the next round.
 */
#include "typing_figures.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "gui_support.hpp"
#include "injection/injectors.hpp"
#include "platform/keyboard/xtest_keyboard_x11.hpp"
#include "runtime/unicode.hpp"

namespace quillor::bench {

namespace {

using Clock = std::chrono::steady_clock;
using testing::TargetWindow;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Appends whole units, then cuts to `scalars` characters, counting characters rather than bytes so
// that no multi-byte letter is split. `unit` must hold at least one character, or the loop would
// not end.
std::string repeat_to(const std::string& unit, std::size_t scalars) {
  std::string out;
  while (scalar_count(out) < scalars) out += unit;
  return take_scalars(out, scalars);
}

// Waits until the window shows `text`, or its text has not changed for `quiet`; answers the time
// of the last change and whether the text is exact.
struct Arrival {
  double seconds = 0;
  bool exact = false;
  std::size_t chars = 0;
};
Arrival wait_arrival(TargetWindow& target, const std::string& text, Clock::time_point start,
                     std::chrono::seconds quiet, std::chrono::seconds limit) {
  std::string last = target.text();
  // The first look comes after the typing call has returned, so text that was complete earlier is
  // stamped here and the time is never shorter than the call. With a call of 2.0 s and a last
  // change 0.3 s later the answer is 2.3 s, without the quiet wait.
  auto changed = Clock::now();
  // An exact match ends the wait at once; the time bounds matter for text that came out short or
  // wrong. `limit` counts from `start`, so a typing call that used it up leaves no waiting here.
  while (last != text && Clock::now() - changed < quiet && Clock::now() - start < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string now = target.text();
    if (now != last) {
      last = std::move(now);
      changed = Clock::now();
    }
  }
  return Arrival{std::chrono::duration<double>(changed - start).count(), last == text,
                 scalar_count(last)};
}

struct Text {
  const char* name;
  const char* layout;
  std::string text;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // An even count gives the upper of the two middle values; no values give 0.
  return values.empty() ? 0 : values[values.size() / 2];
}

// Our rates, the median of `rounds` runs each into a new target window; answers the rate until
// shown, and clears `exact` when a run's text differed.
double ours(const Text& t, const std::shared_ptr<platform::XTestKeyboardService>& keyboard,
            int rounds, bool& all_exact) {
  std::vector<double> shown, call;
  // Kept apart from `all_exact` so the printed line speaks for this text alone, while `all_exact`
  // is only ever cleared here and gathers the outcome over several calls.
  bool exact = true;
  const double chars = static_cast<double>(scalar_count(t.text));
  for (int round = 0; round < rounds; ++round) {
    testing::ScopedLayout scoped(t.layout);
    TargetWindow target;
    if (!scoped.ok() || !target.wait_focused()) {
      std::printf("%s: unavailable (no layout or target window)\n", t.name);
      all_exact = false;
      return 0;
    }
    injection::KeystrokeInjector injector(keyboard);
    const auto start = Clock::now();
    auto result = injector.inject(t.text);
    call.push_back(chars / seconds_since(start));
    const Arrival arrived =
        wait_arrival(target, t.text, start, std::chrono::seconds(5), std::chrono::seconds(60));
    shown.push_back(chars / arrived.seconds);
    exact = exact && result && arrived.exact;
    // The next round starts with our spare keys off again.
    testing::poll_until([&] { return keyboard->spare_keys_restored(); }, std::chrono::seconds(20));
  }
  std::printf("%s, until shown: %.0f chars/s\n", t.name, median(shown));
  std::printf("%s, until the call returns: %.0f chars/s\n", t.name, median(call));
  std::printf("%s, arrived exactly: %s\n", t.name, exact ? "yes" : "no");
  all_exact = all_exact && exact;
  return median(shown);
}

void xdotool(const Text& t, const char* delay) {
  testing::ScopedLayout scoped(t.layout);
  TargetWindow target;
  if (!scoped.ok() || !target.wait_focused()) {
    std::printf("%s, xdotool type --delay %s: unavailable (no layout or target window)\n", t.name,
                delay);
    return;
  }
  const auto start = Clock::now();
  // `--` ends the options, so the text is not read as one. The measured time includes starting the
  // process.
  const auto run = testing::run_command({"xdotool", "type", "--delay", delay, "--", t.text});
  const Arrival arrived =
      wait_arrival(target, t.text, start, std::chrono::seconds(3), std::chrono::seconds(120));
  // Divides by the characters the window showed, not by those sent, so a run that lost text gets
  // no credit for it.
  std::printf("%s, xdotool type --delay %s, until shown: %.0f chars/s\n", t.name, delay,
              static_cast<double>(arrived.chars) / arrived.seconds);
  std::printf("%s, xdotool type --delay %s, arrived exactly: %s (%zu of %zu chars%s)\n", t.name,
              delay, arrived.exact ? "yes" : "no", arrived.chars, scalar_count(t.text),
              run.status == 0 ? "" : ", xdotool failed");
}

}  // namespace

bool print_typing_figures() {
  const std::string sentence =
      "Patienten s\u00f6ker f\u00f6r huvudv\u00e4rk sedan tv\u00e5 veckor. \u00c5terbes\u00f6k om "
      "tre m\u00e5nader; blodtryck 135/85.\n";
  std::string rare;
  for (char32_t c = 0x0100; c < 0x0100 + 120; ++c) rare += from_scalars(std::u32string(1, c));
  const Text texts[] = {
      {"typing Swedish text, layout has the letters", "se", repeat_to(sentence, 2000)},
      {"typing Swedish text on a layout without the letters", "us", repeat_to(sentence, 2000)},
      {"typing 120 distinct characters no layout has", "us", repeat_to(rare, 480)},
  };
  auto keyboard = std::make_shared<platform::XTestKeyboardService>();
  bool exact = true;
  double rates[3] = {};
  for (int i = 0; i < 3; ++i) rates[i] = ours(texts[i], keyboard, 5, exact);
  // A rate of 0 means the native run was unavailable and there is nothing to divide by. With 1000
  // chars/s native and 400 without the letters, the first line reads 40 %.
  if (rates[0] > 0) {
    std::printf(
        "typing Swedish text on a layout without the letters, of the native-layout "
        "figure: %.0f %%\n",
        100.0 * rates[1] / rates[0]);
    std::printf(
        "typing 120 distinct characters no layout has, of the native-layout figure: "
        "%.0f %%\n",
        100.0 * rates[2] / rates[0]);
  }
  if (testing::run_command({"sh", "-c", "command -v xdotool >/dev/null"}).status != 0) {
    std::printf("xdotool comparison: unavailable (xdotool is not installed)\n");
    return exact;
  }
  for (const auto& t : texts) {
    xdotool(t, "12");  // its default
    xdotool(t, "0");
  }
  return exact;
}

}  // namespace quillor::bench
