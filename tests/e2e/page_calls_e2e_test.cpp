// Page calls of the hosted web app into the real program, as a settings page makes them: a burst
// of changes without awaiting each, a microphone preview that the page leaves by reloading, and
// restarts asked for by the page.
//
// The app page here reports its load with an id of its own (GET /report/load?<id>-<n>:<id>) and
// then runs the scripts that the test publishes for that load as GET /do/<id>/<n>, in order, as
// async functions of the bridge object `d` and `report(kind, value)`.

#include <dirent.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace quillor::e2e {
namespace {

const char* kDriverPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Page calls</title></head><body><h1>Page calls</h1>
<script>
(function () {
  var load = Math.random().toString(36).slice(2, 10);
  var seq = 0;
  // A report that fails is sent again, so none is lost.
  function send(url, tries) {
    fetch(url, { cache: "no-store" }).then(
      function (r) { if (!r.ok && tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); },
      function () { if (tries > 0) setTimeout(function () { send(url, tries - 1); }, 50); });
  }
  function report(kind, value) {
    send("/report/" + kind + "?" + load + "-" + seq++ + ":" + encodeURIComponent(value), 20);
  }
  var d = window.quillorDesktop;
  if (!d) { report("bridge", "missing"); return; }
  var AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;
  var step = 0;
  function next() {
    fetch("/do/" + load + "/" + step, { cache: "no-store" }).then(function (r) {
      if (r.status !== 200) { setTimeout(next, 25); return; }
      return r.text().then(function (code) {
        step += 1;
        new AsyncFunction("d", "report", code)(d, report).then(
          function () { report("done", String(step - 1)); next(); },
          function (e) { report("failed", String(step - 1) + " " + e); next(); });
      });
    }, function () { setTimeout(next, 25); });
  }
  d.invoke("app_info").then(
    function () { report("load", load); report("ready", "1"); next(); },
    function (e) { report("ready", "error " + e); });
})();
</script></body></html>)html";

// The page's burst: three rounds of 40 set_settings calls, none awaited before the next is sent,
// each with its number in a member of its own; then the record in force. A fetch wrapper that the
// page installs first counts what it sees of the command calls.
const char* kBurst = R"js(
var seenByWrapper = 0;
var pageFetch = window.fetch;
window.fetch = function (url, init) {
  if (String(url).indexOf("quillor-ipc:") === 0) seenByWrapper++;
  return pageFetch.apply(this, arguments);
};
var base = await d.invoke("get_settings");
for (var round = 0; round < 3; round++) {
  var answered = [];
  var calls = [];
  for (var i = 1; i <= 40; i++) {
    var next = JSON.parse(JSON.stringify(base));
    next.burstMarker = round * 100 + i;
    calls.push(d.invoke("set_settings", { settings: next }).then(
      (function (n) { return function () { answered.push(n); }; })(i)));
  }
  await Promise.all(calls);
  var now = await d.invoke("get_settings");
  report("burst", JSON.stringify({ round: round, answered: answered, inForce: now.burstMarker }));
}
report("wrapper", String(seenByWrapper));
)js";

// The program's open descriptors and its children that are zombies.
struct ProcessFootprint {
  std::size_t descriptors = 0;
  std::size_t zombies = 0;
};

ProcessFootprint footprint(pid_t pid) {
  ProcessFootprint out;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++out.descriptors;
    }
    ::closedir(dir);
    --out.descriptors;  // the one this listing holds
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent && parent == pid && state == 'Z') ++out.zombies;
  }
  return out;
}

class PageCallsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stack_.unavailable(), "") << "the end-to-end stack cannot run here";
    stack_.web().set_html("/", kDriverPage);
    for (const char* path : {"/report/load", "/report/done", "/report/failed", "/report/burst",
                             "/report/wrapper", "/report/preview"})
      stack_.web().set_html(path, "ok");
    Config config;
    config.settings.autostart = false;
    stack_.write_config(config);
    ASSERT_TRUE(stack_.start_program()) << "the program did not load the app page\n"
                                        << stack_.log();
  }

  std::vector<std::string> values(const std::string& kind) {
    return report_values(stack_.web(), kind);
  }

  // The id of the page's `n`th load (from 0), once it has reported it.
  std::optional<std::string> load(std::size_t n, std::chrono::milliseconds limit = 60s) {
    std::optional<std::string> id;
    poll_until(
        [&] {
          const auto loads = values("load");
          if (loads.size() > n) id = loads[n];
          return id.has_value();
        },
        limit, 20ms);
    return id;
  }

  // Publishes the script of step `n` for the load `id`; with `wait`, until the page ran it.
  void run(const std::string& id, int n, const std::string& code, bool wait = true) {
    stack_.web().set_page("/do/" + id + "/" + std::to_string(n),
                          {.content_type = "text/plain", .body = code});
    if (!wait) return;
    const std::string step = std::to_string(n);
    ASSERT_TRUE(poll_until(
        [&] {
          const auto done = values("done");
          return std::find(done.begin(), done.end(), step) != done.end();
        },
        60s, 20ms))
        << "the page did not run step " << n << ": " << ::testing::PrintToString(values("failed"))
        << "\n"
        << stack_.log();
  }

  Stack stack_;
};

TEST_F(PageCallsE2e, ABurstOfSettingsChangesLeavesTheLastInForceAndAnswersInOrder) {
  const auto id = load(0);
  ASSERT_TRUE(id);
  ASSERT_NO_FATAL_FAILURE(run(*id, 0, kBurst));
  const auto rounds = values("burst");
  ASSERT_EQ(rounds.size(), 3u);
  std::vector<int> in_order(40);
  for (int i = 0; i < 40; ++i) in_order[i] = i + 1;
  for (const auto& text : rounds) {
    const auto round = nlohmann::json::parse(text);
    SCOPED_TRACE("round " + std::to_string(round["round"].get<int>()));
    EXPECT_EQ(round["inForce"], round["round"].get<int>() * 100 + 40)
        << "the 40th call is in force";
    EXPECT_EQ(round["answered"].get<std::vector<int>>(), in_order) << "answers in call order";
  }
  EXPECT_EQ(values("wrapper"), std::vector<std::string>{"0"})
      << "the page's own fetch wrapper saw command calls";
}

TEST_F(PageCallsE2e, AMicrophonePreviewEndsWithThePageThatStartedIt) {
  const auto first = load(0);
  ASSERT_TRUE(first);
  ASSERT_NO_FATAL_FAILURE(run(*first, 0, R"js(await d.invoke("start_mic_preview");)js"));
  ASSERT_TRUE(poll_until([&] { return !stack_.audio().source_outputs().empty(); }, 20s, 20ms))
      << "the preview did not open the microphone\n"
      << stack_.log();

  ASSERT_NO_FATAL_FAILURE(run(*first, 1, "location.reload();", false));
  ASSERT_TRUE(load(1)) << "the page did not load again";
  EXPECT_TRUE(poll_until([&] { return stack_.audio().source_outputs().empty(); }, 20s, 20ms))
      << "the microphone stays open after the page that opened it is gone: "
      << ::testing::PrintToString(stack_.audio().source_outputs());
}

TEST_F(PageCallsE2e, RestartsKeepNothingOfTheOldImage) {
  const pid_t pid = stack_.program().pid();
  auto id = load(0);
  ASSERT_TRUE(id);
  const auto before = footprint(pid);
  ProcessFootprint after_first;
  for (std::size_t restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_NO_FATAL_FAILURE(run(*id, 0, R"js(d.invoke("restart_app");)js", false));
    id = load(restart);
    ASSERT_TRUE(id) << "the program did not come back\n" << stack_.log();
    ASSERT_TRUE(stack_.program().running());
    const auto now = footprint(pid);
    std::cout << "after restart " << restart << ": descriptors " << now.descriptors << ", zombies "
              << now.zombies << "\n";
    if (restart == 1) after_first = now;
  }
  const auto after = footprint(pid);
  std::cout << "descriptors before: " << before.descriptors
            << ", after three restarts: " << after.descriptors << "; zombies " << before.zombies
            << " -> " << after.zombies << "\n";
  // A little room for descriptors that the engine opens while it settles; none may pile up from
  // one restart to the next.
  EXPECT_LE(after.descriptors, before.descriptors + 3);
  EXPECT_LE(after.descriptors, after_first.descriptors + 1);
  EXPECT_LE(after.zombies, before.zombies);
  EXPECT_EQ(stack_.log_count("was not answered"), 0u);
}

}  // namespace
}  // namespace quillor::e2e
