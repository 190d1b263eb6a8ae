// The user's clipboard around a paste in the real program. The target window takes the paste
// chord but never fetches the clipboard, so the paste waits its whole limit before it puts the
// user's text back; meanwhile the hosted web app runs one command that the test publishes
// (GET /step/1 answers 404 until then): a journal transfer or a restart. What the clipboard holds
// is read by another X client.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e_page.hpp"
#include "e2e_support.hpp"
#include "runtime/percent_decode.hpp"

namespace quillor::e2e {
namespace {

namespace tg = quillor::test_gateway;

const std::string kFinal = "Patienten mår bättre och får gå hem på fredag för kontroll.";
const std::string kUsersText = "Gammalt urklipp: ärende 42 ✓";

const std::string kStepPage = std::string(R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Clipboard steps</title></head><body><h1>Clipboard steps</h1>
<script>
(function () {)html") + kPageReports +
                              R"html(
  window.quillorDesktop.listen("dictation://state", function (p) { report("state", JSON.stringify(p)); });
  function next() {
    fetch("/step/1", { cache: "no-store" }).then(function (r) {
      if (r.status !== 200) { setTimeout(next, 25); return; }
      return r.json().then(function (step) {
        report("step", step.invoke);
        window.quillorDesktop.invoke(step.invoke, step.args || {}).then(
          function (answer) { report("answer", JSON.stringify(answer)); },
          function (e) { report("answer", "error " + e); });
      });
    }, function () { setTimeout(next, 25); });
  }
  window.quillorDesktop.invoke("app_info").then(
    function () { report("ready", "1"); next(); },
    function (e) { report("ready", "error " + e); });
})();
</script></body></html>)html";

class ClipboardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>();
    ASSERT_EQ(stack_->unavailable(), "") << "the end-to-end stack cannot run here";
    ASSERT_TRUE(TestClipboard::instance().ok()) << "no GTK display for the test's clipboard";
    stack_->web().set_html("/", kStepPage);
    for (const char* path : {"/report/step", "/report/answer"}) stack_->web().set_html(path, "ok");
    stack_->web().set_page("/step/1", {.body = "", .status = 404});

    Config config;
    // The target window's WM_CLASS class, lower-cased, is its application name.
    config.injection_profiles =
        R"({"apps": {"quillor-target-window": ["clipboard"], "quillortarget": ["clipboard"]}})";
    config.settings.ehr.systems["takecare"] = {TransferMethod::clipboard, 0};
    stack_->write_config(config);
    tg::GatewayOptions gateway;
    gateway.fallback = tg::ConnectionScript::echo_final(kFinal);
    ASSERT_TRUE(stack_->start_gateway(std::move(gateway)));
    ASSERT_TRUE(stack_->start_program()) << "the program did not load the local web app\n"
                                         << stack_->log();
    ASSERT_TRUE(stack_->wait_hotkey_registered()) << stack_->log();
    ASSERT_TRUE(stack_->start_target({"--ignore-paste"}));
    ASSERT_TRUE(TestClipboard::instance().hold(kUsersText));
  }

  // One push-to-talk dictation, until the target has taken the paste chord: the paste then waits
  // for a fetch that never comes.
  void dictate_until_the_paste_chord() {
    before_ = stack_->states().size();
    stack_->x().right_control(true);
    ASSERT_TRUE(stack_->wait_state_named(before_, "listening")) << stack_->state_summary();
    ASSERT_TRUE(stack_->audio().play_into_microphone(swedish_speech()));
    stack_->x().right_control(false);
    ASSERT_TRUE(poll_until([&] { return stack_->target_report().value("pastes", 0) >= 1; }, 30s))
        << stack_->state_summary() << "\n"
        << stack_->log();
    // Reading the clipboard now would be a fetch, which ends the paste's wait.
  }

  // Publishes the one step, waits until the page has taken it, and takes it back so that a
  // page loaded again does not run it twice.
  void run_step(const nlohmann::json& step) {
    stack_->web().set_page("/step/1", {.content_type = "application/json", .body = step.dump()});
    ASSERT_TRUE(poll_until([&] { return !reports("step").empty(); }, 20s)) << stack_->log();
    stack_->web().set_page("/step/1", {.body = "", .status = 404});
  }

  // The decoded values of the page's reports of `kind`.
  std::vector<std::string> reports(const std::string& kind) {
    std::vector<std::string> out;
    const std::string prefix = "/report/" + kind + "?";
    for (const auto& r : stack_->web().requests()) {
      if (r.rfind(prefix, 0) != 0) continue;
      const auto colon = r.find(':', prefix.size());
      if (colon != std::string::npos)
        out.push_back(percent_decode(std::string_view(r).substr(colon + 1)));
    }
    return out;
  }

  std::unique_ptr<Stack> stack_;
  std::size_t before_ = 0;
};

// A note handed to the journal while the paste waits is what the clinician pastes afterwards:
// the paste's restore does not put the older text back over it.
TEST_F(ClipboardE2e, ANoteTransferredDuringAPasteStaysOnTheClipboard) {
  ASSERT_NO_FATAL_FAILURE(dictate_until_the_paste_chord());
  nlohmann::json note = {
      {"parsedSections", {{{"heading", "Anamnes"}, {"content", "Feber i tre dagar."}}}}};
  ASSERT_NO_FATAL_FAILURE(run_step(
      {{"invoke", "ehr_transfer"}, {"args", {{"targetEhr", "takecare"}, {"payload", note}}}}));
  ASSERT_TRUE(poll_until([&] { return !reports("answer").empty(); }, 10s)) << stack_->log();
  EXPECT_NE(reports("answer")[0].find("Anteckningen ligger i urklippet"), std::string::npos)
      << reports("answer")[0];

  // The paste has ended once the program shows its outcome.
  ASSERT_TRUE(stack_->wait_state_named(before_, "injected")) << stack_->state_summary();
  EXPECT_EQ(clipboard_as_pasted(), std::string("Anamnes:\nFeber i tre dagar."));
}

// A restart while the paste waits: the program first lets the paste put the user's text back,
// which the desktop's clipboard manager then keeps beyond the program's end.
TEST_F(ClipboardE2e, ARestartDuringAPasteLeavesTheUsersTextOnTheClipboard) {
  Child manager({QUILLOR_CLIPBOARD_MANAGER}, {}, stack_->dir() / "manager.log");
  ASSERT_TRUE(
      poll_until([&] { return read_file(stack_->dir() / "manager.log") == "ready\n"; }, 10s));
  ASSERT_NO_FATAL_FAILURE(dictate_until_the_paste_chord());
  ASSERT_NO_FATAL_FAILURE(run_step({{"invoke", "restart_app"}}));
  ASSERT_TRUE(poll_until([&] { return stack_->log_count("app exiting") > 0; }, 20s))
      << stack_->log();
  // The image that ran the paste is gone once the restarted one logs its start.
  ASSERT_TRUE(poll_until([&] { return stack_->log_count("setup done") >= 2; }, 60s))
      << stack_->log();
  EXPECT_EQ(clipboard_as_pasted(), kUsersText);
}

}  // namespace
}  // namespace quillor::e2e
