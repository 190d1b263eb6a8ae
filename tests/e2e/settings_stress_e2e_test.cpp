// The settings page's commands raced against each other from a page of the real program, many
// rounds, with a push-to-talk dictation between rounds: every call is answered within its bound,
// and afterwards no stream of the program is left on the audio server and no audio thread in it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "e2e_page.hpp"
#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

namespace tg = quillor::test_gateway;

// The most rounds that are run; the loop also ends once three failures are noted. Rounds count
// from 1, because "/go" holds 0 until the first one is released.
constexpr int kRounds = 25;

// Appended to the web app's page: waits for "/go" to name the next round, then fires a random
// batch of the settings page's commands at once, each raced against its bound, and reports the
// round as /report/round?<n>:<JSON>. Every round ends with the capture cancelled and the preview
// stopped, so the dictation that follows starts from rest.
const char* kStressScript = R"html(<script>
(function () {
  var d = window.quillorDesktop;
  if (!d) return;
  var BOUND_MS = 8000;  // the capture start's own 5 s bound, and room for a loaded machine
  var settings = null;
  var commands = [
    function () { return ["get_settings", {}]; },
    function () { return ["set_settings", {settings: settings}]; },
    function () { return ["list_microphones", {}]; },
    function () { return ["start_mic_preview", {}]; },
    function () { return ["stop_mic_preview", {}]; },
    function () { return ["preview_sound", {theme: ["subtle", "click", "chime"][Math.floor(Math.random() * 3)]}]; },
    function () { return ["describe_hotkey", {hotkey: "right_ctrl"}]; },
    function () { return ["capture_hotkey_conflicts", {hotkey: "ctrl+shift+d"}]; },
    function () { return ["start_hotkey_capture", {}]; },
    function () { return ["cancel_hotkey_capture", {}]; },
  ];
  function timed(name, args) {
    var started = performance.now();
    var bound = new Promise(function (resolve) { setTimeout(function () { resolve("late"); }, BOUND_MS); });
    var answer = d.invoke(name, args).then(function () { return "ok"; },
                                           function (e) { return "error " + e; });
    return Promise.race([answer, bound]).then(function (outcome) {
      return {name: name, outcome: outcome, ms: performance.now() - started};
    });
  }
  function send(url, tries) {
    fetch(url, {cache: "no-store"}).then(
      function (r) { if (!r.ok && tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); },
      function () { if (tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); });
  }
  function runRound(round) {
    var batch = [];
    var size = 4 + Math.floor(Math.random() * 12);
    for (var i = 0; i < size; ++i) {
      var pick = commands[Math.floor(Math.random() * commands.length)]();
      batch.push(timed(pick[0], pick[1]));
    }
    Promise.all(batch).then(function (results) {
      return Promise.all([timed("cancel_hotkey_capture", {}), timed("stop_mic_preview", {})])
        .then(function (tail) { return results.concat(tail); });
    }).then(function (results) {
      var slowest = 0, slowestName = "";
      var late = [], errors = [];
      results.forEach(function (r) {
        if (r.ms > slowest) { slowest = r.ms; slowestName = r.name; }
        if (r.outcome === "late") late.push(r.name);
        else if (r.outcome !== "ok") errors.push(r.name + ": " + r.outcome);
      });
      send("/report/round?" + round + ":" + encodeURIComponent(JSON.stringify(
        {calls: results.length, slowest: slowest, slowestName: slowestName, late: late, errors: errors})), 20);
      waitFor(round + 1);
    });
  }
  function waitFor(round) {
    fetch("/go", {cache: "no-store"}).then(function (r) { return r.text(); }).then(
      function (text) {
        if (Number(text) >= round) runRound(round);
        else setTimeout(function () { waitFor(round); }, 20);
      },
      function () { setTimeout(function () { waitFor(round); }, 20); });
  }
  d.invoke("get_settings", {}).then(function (s) { settings = s; waitFor(1); });
})();
</script>)html";

// Looks through the requests the web server has recorded for this round's report and decodes its
// JSON. Returns nullopt while none has arrived, so the test polls it. The colon that closes the
// prefix keeps round 1 from matching the reports of rounds 10 to 19.
std::optional<nlohmann::json> round_report(Stack& stack, int round) {
  const std::string prefix = "/report/round?" + std::to_string(round) + ":";
  for (const auto& r : stack.web().requests()) {
    if (r.rfind(prefix, 0) != 0) continue;
    std::string text;
    const std::string_view encoded = std::string_view(r).substr(prefix.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      // Undoes encodeURIComponent byte by byte: "%7B" becomes "{", with i moved two on here and
      // one more by the loop. A character of several UTF-8 bytes comes as several escapes and is
      // put together again in order. The bound makes sure that both hex digits are there; a "%"
      // nearer the end is copied as it stands.
      if (encoded[i] == '%' && i + 2 < encoded.size()) {
        text.push_back(
            static_cast<char>(std::stoi(std::string(encoded.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        text.push_back(encoded[i]);
      }
    }
    auto value = nlohmann::json::parse(text, nullptr, false);
    // Text that is not JSON gives a discarded value instead of an exception, and the search goes
    // on, since the page may send a report more than once.
    if (!value.is_discarded()) return value;
  }
  return std::nullopt;
}

// The program's streams on the audio server, by the client's application name.
std::string program_streams(Stack& stack) {
  std::string found;
  for (const char* kind : {"source-outputs", "sink-inputs"}) {
    // PULSE_SERVER points pactl at the stack's own audio server, so streams on the user's server
    // do not count. Source outputs are recordings, sink inputs are playbacks.
    const auto listing =
        run_command({"pactl", "list", kind}, {{"PULSE_SERVER", stack.audio().server()}}).output;
    // A kind is named once however many streams it has, so the result reads like "source-outputs
    // sink-inputs ", and an empty string means no stream was found.
    if (listing.find("quillor-dictate") != std::string::npos) found += std::string(kind) + " ";
  }
  return found;
}

// Lists the names of the process's threads that begin with one of the audio prefixes, one entry
// per thread, read from /proc.
std::vector<std::string> audio_threads(pid_t pid) {
  std::vector<std::string> found;
  std::error_code ec;
  // With the error code, a process directory that cannot be opened gives an empty range instead of
  // an exception.
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread can end between the listing and this read; its name then stays empty and matches no
    // prefix.
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    for (const char* prefix :
         {"quillor-audio", "quillor-mic-cb", "quillor-beep", "quillor-pa-list"}) {
      // Linux keeps at most 15 characters of a thread's name. The longest prefix,
      // "quillor-pa-list", has exactly 15, so it still matches in full.
      if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
  }
  return found;
}

// Test and page move in lockstep: raising "/go" releases a round, the page's report ends it, and
// the dictation runs before the next number is set. Late calls and failed dictations are
// collected, so one bad round does not hide the later ones.
TEST(SettingsPageStress, EveryCallIsAnsweredWithinItsBoundAndNothingIsLeftRunning) {
  Stack stack;
  ASSERT_EQ(stack.unavailable(), "") << "the end-to-end stack cannot run here";
  Config config;
  config.settings.sounds = true;
  stack.write_config(config);
  tg::GatewayOptions gateway;
  gateway.fallback = tg::ConnectionScript::echo_final("ok.");
  ASSERT_TRUE(stack.start_gateway(std::move(gateway)));
  stack.web().set_html("/", std::string(kWebAppPage) + kStressScript);
  // Set before the program loads the page. The page waits for a number of at least 1, so 0 holds
  // it back until the hotkey is registered and the target window is up.
  stack.web().set_html("/go", "0");
  // The page repeats a report, up to 20 times, until it gets a successful answer; this route gives
  // it one.
  stack.web().set_html("/report/round", "ok");
  ASSERT_TRUE(stack.start_program()) << stack.log();
  ASSERT_TRUE(stack.wait_hotkey_registered()) << stack.log();
  ASSERT_TRUE(stack.start_target());

  long calls = 0;
  double slowest = 0;
  std::string slowest_name;
  std::vector<std::string> failures;
  // One round can add two failures, its report and its dictation, so the list can end with four
  // entries.
  for (int round = 1; round <= kRounds && failures.size() < 3; ++round) {
    stack.web().set_html("/go", std::to_string(round));
    std::optional<nlohmann::json> report;
    // A round takes about 16 s at worst, 8 s for the batch and 8 s for the two closing calls, so
    // 60 s passes only if the page itself is stuck or its report is lost.
    ASSERT_TRUE(
        poll_until([&] { return (report = round_report(stack, round)).has_value(); }, 60s, 10ms))
        << "round " << round << " never ended\n"
        << stack.log();
    // Counts the two closing calls too: a batch has 4 to 15 commands, so a round reports 6 to 17.
    calls += (*report)["calls"].get<long>();
    if ((*report)["slowest"].get<double>() > slowest) {
      slowest = (*report)["slowest"].get<double>();
      slowest_name = (*report)["slowestName"].get<std::string>();
    }
    if (!(*report)["late"].empty() || !(*report)["errors"].empty())
      failures.push_back("round " + std::to_string(round) + ": " + report->dump());

    // A push-to-talk dictation between rounds.
    const std::size_t before = stack.states().size();
    // Taken before the key goes down, so the time the press itself takes is part of the 450 ms.
    // The real hold can be slightly shorter, still with a margin above the 400 ms from which a
    // release ends the dictation.
    const auto pressed = std::chrono::steady_clock::now();
    stack.x().right_control(true);
    std::this_thread::sleep_until(pressed + 450ms);
    stack.x().right_control(false);
    // Both waits start at the count taken before the press, so states of earlier dictations cannot
    // satisfy them.
    auto injected = stack.wait_state_named(before, "injected", 20s);
    auto idle = stack.wait_state(
        before, [](const StateEvent& e) { return e.state() == "idle"; }, 20s);
    if (!injected || !idle)
      failures.push_back("dictation after round " + std::to_string(round) + ": " +
                         stack.state_summary(before));
  }
  std::cout << "calls made: " << calls << " calls\n"
            << "slowest answer: " << static_cast<long>(slowest) << " ms (" << slowest_name << ")\n";
  EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);

  // Polled, because closing a stream may lag behind the last "idle".
  EXPECT_TRUE(poll_until([&] { return program_streams(stack).empty(); }, 10s, 50ms))
      << program_streams(stack);
  EXPECT_TRUE(poll_until([&] { return audio_threads(stack.program().pid()).empty(); }, 10s, 50ms))
      << ::testing::PrintToString(audio_threads(stack.program().pid()));
  // A program that had died would also have no streams and no threads, so the two checks above
  // mean something only if it still runs.
  EXPECT_TRUE(stack.program().running());
}

}  // namespace
}  // namespace quillor::e2e
