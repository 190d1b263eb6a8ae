// Footprint and speed of the whole program against the end-to-end stack, every figure in one
// run: memory (proportional set size) of the program and each web process idle after start,
// CPU while idle, growth over many dictations, the typing rates, and how late the overlay's pill
// is painted on its first show. Printed as "<figure>: <value> <unit>", never asserted.
//
//   quillor_footprint_bench [--settle-seconds S] [--idle-seconds S] [--dictations N]
//                           [--skip-typing] [--skip-program] [--smaps DIR]
//
// --smaps DIR keeps the /proc smaps of the program and each process it started from before and
// after the dictations in DIR (<name>-<pid>.before.smaps, .after.smaps).
//
// Needs an X display (DISPLAY, or a private one is started) and the tools of the e2e tests.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "typing_figures.hpp"

namespace {

using namespace quillor::e2e;
namespace tg = quillor::test_gateway;
using Clock = std::chrono::steady_clock;

std::string proc_text(pid_t pid, const char* file) {
  return read_file(fs::path("/proc") / std::to_string(pid) / file);
}

std::vector<pid_t> tree(pid_t root) {
  std::vector<pid_t> out{root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 4 > stat.size()) continue;
      if (std::stol(stat.substr(close + 4)) == out[i]) out.push_back(std::stoi(name));
    }
  }
  return out;
}

long rollup_kib(const std::string& rollup, const std::string& field) {
  const auto at = rollup.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::stol(rollup.substr(at + field.size() + 2));
}

long pss_kib(pid_t pid) {
  return rollup_kib(proc_text(pid, "smaps_rollup"), "Pss");
}

// Pages of the process alone: unlike the proportional size, they do not change when another
// process on the machine starts or stops using the same libraries, so growth is read from them.
long private_kib(pid_t pid) {
  const std::string rollup = proc_text(pid, "smaps_rollup");
  return rollup_kib(rollup, "Private_Clean") + rollup_kib(rollup, "Private_Dirty");
}

// CPU time of each thread of a process, in nanoseconds, by thread id (clock ticks are too coarse
// for an idle program). A thread that ends between two samples drops out of both, so the sum never
// goes negative.
std::map<std::string, long long> cpu_ns(pid_t pid) {
  std::map<std::string, long long> out;
  std::error_code ec;
  for (const auto& task :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const std::string schedstat = read_file(task.path() / "schedstat");
    if (!schedstat.empty()) out[task.path().filename().string()] = std::stoll(schedstat);
  }
  return out;
}
long long cpu_used(const std::map<std::string, long long>& before,
                   const std::map<std::string, long long>& after) {
  long long used = 0;
  for (const auto& [tid, ns] : after) {
    auto it = before.find(tid);
    if (it != before.end()) used += ns - it->second;
  }
  return used;
}

std::string name_of(pid_t pid) {
  std::string comm = proc_text(pid, "comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

bool is_web(const std::string& name) {
  return name.rfind("WebKit", 0) == 0;
}

struct Memory {
  std::map<pid_t, long> each;
  std::map<pid_t, long> own;        // private pages per process
  std::map<pid_t, long> anonymous;  // anonymous pages (heap, stacks, arenas) per process
  long program = 0, web = 0, other = 0;
  long total() const { return program + web + other; }
};

// Proportional set sizes of the program and what it started, printed per process when `label`
// is given.
Memory memory(pid_t program, const char* label) {
  Memory m;
  for (pid_t p : tree(program)) {
    const long kib = pss_kib(p);
    const std::string name = name_of(p);
    m.each[p] = kib;
    m.own[p] = private_kib(p);
    m.anonymous[p] = rollup_kib(proc_text(p, "smaps_rollup"), "Anonymous");
    if (p == program)
      m.program += kib;
    else if (is_web(name))
      m.web += kib;
    else
      m.other += kib;
    if (label && kib > 0) {
      std::printf("memory %s, %s (pid %d), proportional: %ld KiB\n", label, name.c_str(), p, kib);
      std::printf("memory %s, %s (pid %d), private: %ld KiB\n", label, name.c_str(), p, m.own[p]);
    }
  }
  if (label) {
    std::printf("memory %s, program: %ld KiB\n", label, m.program);
    std::printf("memory %s, web processes: %ld KiB\n", label, m.web);
    std::printf("memory %s, program and every process it started, proportional: %ld KiB\n", label,
                m.total());
    // Unlike the proportional sizes, comparable between runs while other programs come and go.
    long own = 0;
    for (const auto& [pid, kib] : m.own) own += kib;
    std::printf("memory %s, program and every process it started, private: %ld KiB\n", label, own);
  }
  return m;
}

// The region of the screen as it looks (with the compositor, the root shows what is painted).
std::vector<unsigned long> pixels(Display* d, const XWindowInfo& w) {
  std::vector<unsigned long> out;
  XImage* image = XGetImage(d, DefaultRootWindow(d), w.x, w.y, static_cast<unsigned>(w.width),
                            static_cast<unsigned>(w.height), AllPlanes, ZPixmap);
  if (!image) return out;
  for (int y = 0; y < w.height; y += 2)
    for (int x = 0; x < w.width; x += 2) out.push_back(XGetPixel(image, x, y));
  XDestroyImage(image);
  return out;
}

// One dictation press and release; answers whether it ended in "idle".
bool dictate(Stack& stack) {
  const std::size_t before = stack.states().size();
  const auto press = Clock::now();
  stack.x().right_control(true);
  const bool listening = stack.wait_state_named(before, "listening", 10s).has_value();
  std::this_thread::sleep_until(press + 450ms);
  stack.x().right_control(false);
  return listening && stack.wait_state_named(before, "idle", 20s).has_value();
}

void program_figures(int settle_seconds, int idle_seconds, int dictations,
                     const std::string& smaps_dir) {
  Stack stack;
  if (!stack.unavailable().empty()) {
    std::printf("program figures: unavailable (%s)\n", stack.unavailable().c_str());
    return;
  }
  stack.write_config(Config{});
  tg::GatewayOptions gateway;
  gateway.fallback = tg::ConnectionScript::echo_final("ok.");
  stack.start_gateway(std::move(gateway));
  if (!stack.start_program()) {
    std::printf("program figures: unavailable (the program did not load the web app)\n");
    return;
  }
  const pid_t program = stack.program().pid();
  std::this_thread::sleep_until(stack.program().started_at() +
                                std::chrono::seconds(settle_seconds));
  const std::string idle_label = "idle " + std::to_string(settle_seconds) + " s after start";
  memory(program, idle_label.c_str());

  std::map<pid_t, std::map<std::string, long long>> before;
  for (pid_t p : tree(program)) before[p] = cpu_ns(p);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  long long all = 0, own = 0;
  for (pid_t p : tree(program)) {
    const long long used = before.count(p) ? cpu_used(before[p], cpu_ns(p)) : 0;
    all += used;
    if (p == program) own += used;
  }
  const double scale = 100.0 / (1e9 * idle_seconds);
  std::printf("cpu while idle over %d s, all processes: %.3f %%\n", idle_seconds,
              static_cast<double>(all) * scale);
  std::printf("cpu while idle over %d s, program: %.3f %%\n", idle_seconds,
              static_cast<double>(own) * scale);

  if (!stack.wait_hotkey_registered() || !stack.start_target()) {
    std::printf("first overlay show and growth: unavailable (no hotkey or target window)\n");
    return;
  }
  // The first show: from the press to the overlay mapped, and to its pill painted.
  Display* d = XOpenDisplay(nullptr);
  auto overlay = stack.x().find("Quillor Overlay");
  if (d && overlay) {
    const auto empty = pixels(d, *overlay);
    const std::size_t states = stack.states().size();
    const auto press = Clock::now();
    stack.x().right_control(true);
    std::optional<Clock::time_point> mapped, painted;
    // The web app's reports are looked at in the same loop: a state is "seen" when a poll first
    // finds it, so looking only after the pill was painted would date it late.
    bool heard = false;
    poll_until(
        [&] {
          if (!heard) {
            const auto seen = stack.states();
            for (std::size_t i = states; i < seen.size(); ++i)
              heard |= seen[i].state() == "listening";
          }
          if (!mapped && stack.x().viewable("Quillor Overlay")) mapped = Clock::now();
          if (mapped && !painted && pixels(d, *overlay) != empty) painted = Clock::now();
          return painted.has_value() && heard;
        },
        5s, 1ms);
    auto listening = stack.wait_state_named(states, "listening", 10s);
    std::this_thread::sleep_until(press + 450ms);
    stack.x().right_control(false);
    stack.wait_state_named(states, "idle", 20s);
    auto ms = [](Clock::duration x) {
      return std::chrono::duration<double, std::milli>(x).count();
    };
    if (listening)
      std::printf("first overlay show, press to \"listening\" seen by the web app: %.0f ms\n",
                  ms(listening->seen_at - press));
    if (mapped)
      std::printf("first overlay show, press to overlay mapped: %.0f ms\n", ms(*mapped - press));
    if (painted)
      std::printf("first overlay show, press to pill painted: %.0f ms\n", ms(*painted - press));
    if (painted && listening)
      std::printf("first overlay show, \"listening\" seen to pill painted: %.0f ms\n",
                  ms(*painted - listening->seen_at));
    else
      std::printf("first overlay show, pill painted: unavailable\n");
  } else {
    std::printf("first overlay show: unavailable (no overlay window)\n");
  }
  if (d) XCloseDisplay(d);

  // Growth: measured from the end of the first dictation, which builds what is built once.
  std::this_thread::sleep_for(2s);
  const Memory start = memory(program, nullptr);
  // The program's mappings before and after, to see which of them grow.
  auto keep_smaps = [&](const char* when) {
    if (smaps_dir.empty()) return;
    for (pid_t p : tree(program))
      write_file(
          fs::path(smaps_dir) / (name_of(p) + "-" + std::to_string(p) + "." + when + ".smaps"),
          proc_text(p, "smaps"));
  };
  keep_smaps("before");
  int done = 0;
  // Halfway too: what a program builds up to a steady size grows in the first half only, what it
  // leaks grows in both.
  const int half = dictations / 2;
  std::optional<Memory> halfway;
  for (int i = 0; i < dictations && dictate(stack); ++i) {
    if (++done == half && half > 0) {
      std::this_thread::sleep_for(3s);
      halfway = memory(program, nullptr);
    }
  }
  std::this_thread::sleep_for(3s);
  const std::string after_label = "after " + std::to_string(done) + " more dictations";
  const Memory end = memory(program, after_label.c_str());
  keep_smaps("after");
  std::printf("growth over %d dictations, program: %ld KiB\n", done, end.program - start.program);
  std::printf("growth per dictation, program: %.1f KiB\n",
              done ? static_cast<double>(end.program - start.program) / done : 0.0);
  std::printf("growth over %d dictations, web processes: %ld KiB\n", done, end.web - start.web);
  // Which process grows.
  for (const auto& [pid, kib] : end.each) {
    if (pid == program || !start.each.count(pid)) continue;
    std::printf("growth over %d dictations, %s (pid %d): %ld KiB\n", done, name_of(pid).c_str(),
                pid, kib - start.each.at(pid));
  }
  // The same in private pages, which other processes using the same libraries leave alone.
  long web_private = 0;
  for (const auto& [pid, kib] : end.own) {
    if (!start.own.count(pid)) continue;
    const long grown = kib - start.own.at(pid);
    if (pid == program) {
      std::printf("growth over %d dictations in private pages, program: %ld KiB\n", done, grown);
      std::printf("growth per dictation in private pages, program: %.1f KiB\n",
                  done ? static_cast<double>(grown) / done : 0.0);
      continue;
    }
    std::printf("growth over %d dictations in private pages, %s (pid %d): %ld KiB\n", done,
                name_of(pid).c_str(), pid, grown);
    if (is_web(name_of(pid))) web_private += grown;
  }
  // Library pages count as private while no other process maps them, so the private figure moves
  // when other programs on the machine start or end; what the program itself allocated does not.
  if (start.anonymous.count(program) && end.anonymous.count(program))
    std::printf("growth over %d dictations in anonymous pages, program: %ld KiB\n", done,
                end.anonymous.at(program) - start.anonymous.at(program));
  if (halfway && halfway->anonymous.count(program) && end.anonymous.count(program)) {
    std::printf("growth over the last %d dictations in private pages, program: %ld KiB\n",
                done - half, end.own.at(program) - halfway->own.at(program));
    std::printf("growth over the last %d dictations in anonymous pages, program: %ld KiB\n",
                done - half, end.anonymous.at(program) - halfway->anonymous.at(program));
  }
  std::printf("growth over %d dictations in private pages, web processes: %ld KiB\n", done,
              web_private);
}

}  // namespace

int main(int argc, char** argv) {
  // The idle window takes in the web processes' memory checks, which come every two minutes: a
  // shorter one would leave their cost out of the average.
  int settle_seconds = 10, idle_seconds = 300, dictations = 200;
  bool typing = true, program = true;
  std::string smaps_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const int value = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (flag == "--settle-seconds")
      settle_seconds = value, ++i;
    else if (flag == "--idle-seconds")
      idle_seconds = value, ++i;
    else if (flag == "--dictations")
      dictations = value, ++i;
    else if (flag == "--skip-typing")
      typing = false;
    else if (flag == "--smaps" && i + 1 < argc)
      smaps_dir = argv[++i];
    else if (flag == "--skip-program")
      program = false;
  }
  ensure_display();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The program first: xdotool, in the typing part, can leave keys of its own mapped or held.
  if (program) program_figures(settle_seconds, idle_seconds, dictations, smaps_dir);
  bool exact = true;
  if (typing) exact = quillor::bench::print_typing_figures();
  return exact ? 0 : 1;
}
