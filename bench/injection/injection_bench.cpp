// Injection figures against a real X server (needs DISPLAY, e.g. from scripts/e2e/xstack):
// characters per second typed by the keystroke injector into the target window, measured until
// the window reports the whole text, and the clipboard method's time from call to restored
// clipboard.

#include <chrono>
#include <cstdio>
#include <string>

#include "gui_support.hpp"
#include "injection/injectors.hpp"
#include "platform/clipboard/gtk_clipboard.hpp"
#include "platform/keyboard/xtest_keyboard_x11.hpp"
#include "runtime/unicode.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using quillor::testing::TargetWindow;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string repeat_to(const std::string& unit, std::size_t scalars) {
  std::string out;
  while (quillor::scalar_count(out) < scalars) out += unit;
  return quillor::take_scalars(out, scalars);
}

bool type_figure(const char* name, const char* layout, const std::string& text,
                 const std::shared_ptr<quillor::platform::KeyboardService>& keyboard) {
  quillor::testing::ScopedLayout scoped(layout);
  if (!scoped.ok()) return false;
  TargetWindow target;
  if (!target.wait_focused()) return false;
  quillor::injection::KeystrokeInjector injector(keyboard);
  const auto start = Clock::now();
  auto result = injector.inject(text);
  // Two times from one start: `call` ends when the injector returns, `total` when the window's
  // text equals what was sent, so `total` also carries the polling delay.
  const double call = seconds_since(start);
  const bool arrived =
      quillor::testing::poll_until([&] { return target.text() == text; }, std::chrono::seconds(60));
  const double total = seconds_since(start);
  // Either failure drops both figures; a wrong text costs the full 60 s wait before it is
  // reported.
  if (!result || !arrived) {
    std::fprintf(stderr, "%s: typing failed (%s)\n", name,
                 result ? "text differs" : result.error().chain().c_str());
    return false;
  }
  const double chars = static_cast<double>(quillor::scalar_count(text));
  std::printf("%s_chars_per_second: %.0f chars/s\n", name, chars / total);
  std::printf("%s_call_chars_per_second: %.0f chars/s\n", name, chars / call);
  return true;
}

}  // namespace

int main() {
  if (quillor::testing::display_name().empty()) {
    std::fprintf(stderr, "injection_bench needs DISPLAY (scripts/e2e/xstack start DIR)\n");
    return 2;
  }
  auto keyboard = std::make_shared<quillor::platform::XTestKeyboardService>();
  bool ok = true;

  const std::string swedish =
      "Patienten s\u00f6ker f\u00f6r huvudv\u00e4rk sedan tv\u00e5 veckor. \u00c5terbes\u00f6k om "
      "tre "
      "m\u00e5nader; blodtryck 135/85.\n";
  // `&=` does not short-circuit, so after a failed text the others still run, and the failure
  // shows up in the exit code.
  ok &= type_figure("keystroke_swedish_text_se_layout", "se", repeat_to(swedish, 2000), keyboard);
  ok &= type_figure("keystroke_swedish_text_us_layout", "us", repeat_to(swedish, 2000), keyboard);
  // Many distinct characters the layout lacks: one keymap change per chunk of spare keys.
  std::string rare;
  // 120 characters, U+0100 to U+0177, later repeated four times to 480: a character returns only
  // after the 119 others, never twice in a row.
  for (char32_t c = 0x0100; c < 0x0100 + 120; ++c)
    rare += quillor::from_scalars(std::u32string(1, c));
  ok &= type_figure("keystroke_rare_characters_us_layout", "us", repeat_to(rare, 480), keyboard);

  // The clipboard method: from the call to the restored clipboard.
  auto& loop = quillor::testing::GtkLoop::instance();
  if (!loop.ok()) return 1;
  std::shared_ptr<quillor::platform::GtkClipboardService> clipboards;
  // Created through `run` on the GTK loop and used right after it, so the pointer must be set by
  // the time `run` returns.
  loop.run([&] { clipboards = quillor::platform::GtkClipboardService::create(); });
  if (!clipboards->open()) return 1;
  // One window serves all five pastes and is given a clipboard text to own, so the injector has an
  // earlier content to put back.
  TargetWindow target({"--own-clipboard", "tidigare"});
  if (!target.wait_focused()) return 1;
  quillor::injection::ClipboardInjector injector(clipboards, keyboard,
                                                 quillor::injection::sleep_thread);
  double total = 0;
  const int rounds = 5;
  std::string expected;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    auto result = injector.inject(swedish);
    total += seconds_since(start);
    // The pastes pile up in the same window, so round 3 must show three sentences; comparing the
    // whole text catches a missing or doubled paste. The wait comes after the timing and is not
    // part of the figure.
    expected += swedish;
    if (!result || !target.wait_text(expected)) {
      std::fprintf(stderr, "clipboard paste failed\n");
      return 1;
    }
  }
  // A mean, not a median: 0.6 s in total over 5 rounds prints as 120.0 ms.
  std::printf("clipboard_call_to_restored_clipboard: %.1f ms\n", total / rounds * 1000.0);
  return ok ? 0 : 1;
}
