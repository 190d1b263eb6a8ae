// Figures of the whole program on this machine, against the real components of the end-to-end
// stack: start-up, the latencies of one dictation for both writing methods, resident memory idle
// and after a soak, and CPU use while idle. Printed as "<figure>: <value> <unit>", never asserted.
//
//   quillor_e2e_bench [--dictations N] [--soak N] [--idle-seconds S]
//
// Needs an X display (DISPLAY, or a private one is started) and the tools of the e2e tests.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace {

using namespace quillor::e2e;
namespace tg = quillor::test_gateway;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Collects samples in milliseconds and prints their median and maximum. With an even count the
// median is the upper of the two middle values: ten samples give index 5, the sixth smallest. The
// early return for an empty series also keeps the indexing and back() below valid.
struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const std::string& figure) const {
    if (values.empty()) {
      std::cout << figure << ": unavailable\n";
      return;
    }
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    std::cout << std::fixed << std::setprecision(1) << figure
              << " median: " << sorted[sorted.size() / 2] << " ms\n"
              << figure << " max: " << sorted.back() << " ms\n";
  }
};

// The UTC time stamp at the start of the last log line that contains `text`.
std::optional<std::chrono::system_clock::time_point> log_time(const std::string& log,
                                                              const std::string& text) {
  // Searching from the end picks the newest match. That matters for callers passing a numbered
  // text, since "gen=1" is also a prefix of "gen=10"; measure_method looks each number up while
  // its dictation is still the latest.
  const auto at = log.rfind(text);
  if (at == std::string::npos) return std::nullopt;
  const auto line_start = log.rfind('\n', at);
  // 27 characters is the exact length of a stamp such as 2031-04-05T06:07:08.123456Z. When the
  // match is on the first line there is no newline before it, so the line starts at 0.
  const std::string line = log.substr(line_start == std::string::npos ? 0 : line_start + 1, 27);
  std::tm tm{};
  int micros = 0;
  // All seven numbers must convert, so a line that starts with something else yields nullopt
  // instead of a wrong time. The fraction is taken as whole microseconds, which holds only for six
  // digits: ".5" would read as 5 µs.
  if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so 2031-04 becomes 131 and 3. timegm then
  // reads the fields as UTC, where mktime would apply the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

// Answers false while the connection does not exist yet, so it can be used as a polling condition
// from before the client connects.
bool commit_arrived(const std::vector<tg::ConnectionRecord>& c, std::size_t connection) {
  if (c.size() <= connection) return false;
  const auto types = c[connection].text_types();
  return std::find(types.begin(), types.end(), "audio.commit") != types.end();
}

struct Latencies {
  Series press_to_listening_log, press_to_listening_page, release_to_commit, final_to_visible;
};

// One program, `n` push-to-talk dictations of a short hold with the given method first.
std::optional<std::string> measure_method(const std::string& method, int n, Latencies& out) {
  Stack stack;
  if (!stack.unavailable().empty()) return stack.unavailable();
  Config config;
  config.injection_profiles = R"({"default": [")" + method + R"("]})";
  stack.write_config(config);
  const std::string final_text = "Blodtrycket är 130 över 85, pulsen 72.";
  tg::GatewayOptions gateway;
  gateway.fallback = tg::ConnectionScript::echo_final(final_text);
  if (!stack.start_gateway(std::move(gateway))) return "the gateway did not start";
  if (!stack.start_program()) return "the program did not load the web app";
  if (!stack.wait_hotkey_registered()) return "the program registers no hotkey yet";
  if (!stack.start_target()) return "the target window did not get the focus";

  // The target window keeps the text of earlier dictations, so the comparison is with everything
  // written so far: after the third dictation, three copies of final_text.
  std::string expected;
  for (int i = 0; i < n; ++i) {
    // Counted before the press, so the waits below start from the states this dictation adds and
    // an "idle" left by the previous one is passed over.
    const std::size_t before = stack.states().size();
    // The press is stamped on two clocks: log lines carry wall time and can only be compared with
    // system_clock, while the other latencies use the steady clock, which does not jump when the
    // system time is adjusted.
    const auto wall_press = std::chrono::system_clock::now();
    const auto press = Clock::now();
    stack.x().right_control(true);
    auto listening = stack.wait_state_named(before, "listening", 10s);
    if (!listening) {
      // The key is let go on this path too, otherwise it would stay held down on the display after
      // the return.
      stack.x().right_control(false);
      return "no \"listening\" after the press";
    }
    out.press_to_listening_page.add(ms(listening->seen_at - press));
    if (auto logged = log_time(stack.log(), "dictation started gen=" + std::to_string(i + 1))) {
      out.press_to_listening_log.add(
          std::chrono::duration<double, std::milli>(*logged - wall_press).count());
    }
    // The hold is counted from the press, not from "listening": if that took 200 ms, this sleeps
    // about 400 ms more, and if it took over 600 ms the release follows at once.
    std::this_thread::sleep_until(press + 600ms);
    const auto release = Clock::now();
    stack.x().right_control(false);
    // Relies on each dictation opening exactly one gateway connection, so that dictation i is
    // found at index i.
    const auto connection = static_cast<std::size_t>(i);
    if (!stack.gateway().wait_for([&](const auto& c) { return commit_arrived(c, connection); },
                                  10s))
      return "no audio.commit after the release";
    // The gateway answers the commit with the final at once.
    const auto committed = Clock::now();
    out.release_to_commit.add(ms(committed - release));
    expected += final_text;
    if (!poll_until([&] { return stack.target_text() == expected; }, 10s, 1ms))
      return "the text did not arrive";
    out.final_to_visible.add(ms(Clock::now() - committed));
    // The next press must not come before this dictation has ended, or the two would overlap and
    // the indices would no longer match.
    if (!stack.wait_state_named(before, "idle", 10s)) return "no \"idle\" after the dictation";
  }
  return std::nullopt;
}

void bench_startup(int runs) {
  Series mapped, ready;
  for (int i = 0; i < runs; ++i) {
    Stack stack;
    if (!stack.unavailable().empty()) break;
    stack.write_config(Config{});
    tg::GatewayOptions gateway;
    gateway.fallback = tg::ConnectionScript::echo_final("x");
    stack.start_gateway(std::move(gateway));
    std::optional<Clock::time_point> mapped_at;
    // start_program blocks until the web app has loaded, so the window is watched from a second
    // thread with its own X connection, started before the program.
    std::thread watch([&] {
      XClient x;
      poll_until([&] { return x.viewable("Quillor"); }, 60s, 2ms);
      mapped_at = Clock::now();
    });
    const auto start = Clock::now();
    const bool loaded = stack.start_program();
    // The join must come before mapped_at is read, since the thread writes it without a lock.
    watch.join();
    if (mapped_at) mapped.add(ms(*mapped_at - start));
    if (loaded) ready.add(ms(Clock::now() - start));
    // Taken after both samples of this run are stored, so the pause does not enter the figures.
    if (i == 0) {
      if (auto dir = screenshot_dir()) {
        std::this_thread::sleep_for(2s);  // the web view paints after it loaded
        stack.screenshot(*dir / "main-window.png");
      }
    }
  }
  mapped.print("start-up, process start to main window mapped");
  ready.print("start-up, process start to web app listening");
}

void bench_memory_and_cpu(int soak, int idle_seconds) {
  Stack stack;
  if (!stack.unavailable().empty()) return;
  stack.write_config(Config{});
  tg::GatewayOptions gateway;
  gateway.fallback = tg::ConnectionScript::echo_final("ok.");
  stack.start_gateway(std::move(gateway));
  if (!stack.start_program()) return;
  std::this_thread::sleep_for(5s);  // let start-up work settle before reading idle figures
  std::cout << "memory idle after start, program: " << stack.program_rss_kib() << " KiB\n"
            << "memory idle after start, web processes: " << stack.web_processes_rss_kib()
            << " KiB\n"
            << "memory idle after start, program and web processes, proportional: "
            << stack.program_tree_pss_kib() << " KiB\n";
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  const auto cpu_before = stack.program_tree_cpu_ticks();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const auto cpu_after = stack.program_tree_cpu_ticks();
  // Share of one core: at 100 ticks per second, 15 ticks over 30 s give 100 * 15 / (100 * 30) =
  // 0.50 %. Several busy processes together can exceed 100 %.
  std::cout << std::fixed << std::setprecision(2) << "cpu idle over " << idle_seconds
            << " s, program and web processes: "
            << 100.0 * static_cast<double>(cpu_after - cpu_before) /
                   (static_cast<double>(ticks_per_second) * idle_seconds)
            << " %\n";

  // The order matters: with a soak of 0 or less, neither the hotkey wait nor the target window is
  // started.
  if (soak <= 0 || !stack.wait_hotkey_registered() || !stack.start_target()) {
    std::cout << "memory after the soak: unavailable\n";
    return;
  }
  // Counts completed dictations only. The loop ends at the first failure, and the memory lines
  // name this count instead of the number asked for.
  int done = 0;
  for (int i = 0; i < soak; ++i) {
    const std::size_t before = stack.states().size();
    const auto press = Clock::now();
    stack.x().right_control(true);
    if (!stack.wait_state_named(before, "listening", 10s)) {
      stack.x().right_control(false);
      break;
    }
    std::this_thread::sleep_until(press + 450ms);
    stack.x().right_control(false);
    if (!stack.wait_state_named(before, "idle", 20s)) break;
    ++done;
  }
  std::this_thread::sleep_for(3s);
  std::cout << "memory after " << done << " dictations, program: " << stack.program_rss_kib()
            << " KiB\n"
            << "memory after " << done
            << " dictations, web processes: " << stack.web_processes_rss_kib() << " KiB\n"
            << "memory after " << done << " dictations, program and web processes, proportional: "
            << stack.program_tree_pss_kib() << " KiB\n";
}

}  // namespace

int main(int argc, char** argv) {
  int dictations = 10, soak = 200, idle_seconds = 30;
  // Arguments are read in pairs, so a last flag without a value is ignored and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--dictations")
      dictations = value;
    else if (flag == "--soak")
      soak = value;
    else if (flag == "--idle-seconds")
      idle_seconds = value;
  }
  ensure_display();

  bench_startup(3);
  for (const std::string method : {"keystroke", "clipboard"}) {
    Latencies l;
    if (auto why = measure_method(method, dictations, l))
      std::cout << method << " dictation: unavailable (" << *why << ")\n";
    l.press_to_listening_log.print(method + ", key press to listening (program log)");
    l.press_to_listening_page.print(method + ", key press to listening (seen by the web app)");
    l.release_to_commit.print(method + ", key release to audio.commit at the gateway");
    l.final_to_visible.print(method + ", final sent to text visible in the target window");
  }
  bench_memory_and_cpu(soak, idle_seconds);
  return 0;
}
