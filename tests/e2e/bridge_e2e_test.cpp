// The real program and the hosted web app's window messages: a transferred note is on the
// clipboard for any other X client to paste, laid out for the EHR settings in force; a page of
// another origin, in the main view or in a frame of the app page, can call nothing.
//
// The app page here runs numbered steps that the test publishes on the web app's server
// (GET /step/<n> answers 404 until then), so the test can look at the clipboard between them.
// It reports every window-message answer it receives as GET /report/answer?<JSON>.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e_page.hpp"
#include "e2e_support.hpp"
#include "runtime/percent_decode.hpp"

namespace quillor::e2e {
namespace {

const std::string kDriverPage = std::string(R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Bridge steps</title></head><body><h1>Bridge steps</h1>
<script>
(function () {)html") + kPageReports +
                                R"html(
  window.addEventListener("message", function (e) {
    var d = e.data;
    if (d && d.source === "quillor-extension" && d.type !== "EXTENSION_READY")
      report("answer", JSON.stringify(d));
  });
  // The next step survives a round trip to another origin and back.
  var step = Number(sessionStorage.getItem("step") || "1");
  function act(a) {
    if (a.post) window.postMessage(a.post, "*");
    if (a.frame) {
      var f = document.createElement("iframe");
      f.src = a.frame;
      document.body.appendChild(f);
    }
    if (a.navigate) location.href = a.navigate;
  }
  function next() {
    fetch("/step/" + step, { cache: "no-store" }).then(function (r) {
      if (r.status !== 200) { setTimeout(next, 25); return; }
      return r.json().then(function (action) {
        sessionStorage.setItem("step", String(step + 1));
        report("step", String(step));
        step += 1;
        act(action);
        if (!action.navigate) next();
      });
    }, function () { setTimeout(next, 25); });
  }
  window.quillorDesktop.invoke("app_info").then(
    function () { report("ready", "1"); next(); },
    function (e) { report("ready", "error " + e); });
})();
</script></body></html>)html";

// A page of another origin, loaded as a frame of the app page or as the main view's page. It
// reports what it can reach and every answer that comes to it; as the main view's page it goes
// back to the address that the test publishes as GET /back.
const char* kForeignPage = R"html(<!doctype html>
<html><head><meta charset="utf-8"></head><body><h1>Another origin</h1><script>
(async function () {
  var where = window.top === window ? "top" : "frame";
  function report(what) {
    var url = "/report/foreign?" + encodeURIComponent(where + " " + what);
    var tries = 20;
    (function go() {
      fetch(url, { cache: "no-store" }).then(function (r) { if (!r.ok && tries-- > 0) setTimeout(go, 50); },
                                             function () { if (tries-- > 0) setTimeout(go, 50); });
    })();
  }
  window.addEventListener("message", function (e) {
    var d = e.data;
    if (d && d.source === "quillor-extension") report("answer " + JSON.stringify(d));
  });
  report("bridge " + typeof window.quillorDesktop);
  if (where === "frame") {
    var reach;
    try { reach = typeof window.parent.quillorDesktop; } catch (e) { reach = "blocked"; }
    report("parent bridge " + reach);
  }
  var note = { parsedSections: [{ heading: "Anamnes", content: "Främmande anteckning" }] };
  function direct(command, args) {
    return fetch("quillor-ipc://localhost/" + command, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(args)
    }).then(function (r) { return r.text().then(function (t) { return r.status + " " + t; }); },
            function (e) { return "failed " + e; });
  }
  report("direct ehr_transfer " + await direct("ehr_transfer", { targetEhr: "cosmic", payload: note }));
  report("direct ehr_get_active " + await direct("ehr_get_active", { preferredEhr: null }));
  var targets = window.parent === window ? [window] : [window, window.parent];
  targets.forEach(function (t, i) {
    t.postMessage({ source: "quillor-web", requestId: where + "-ehr-" + i, type: "GET_ACTIVE_EHR" }, "*");
    t.postMessage({ source: "quillor-web", requestId: where + "-note-" + i, type: "TRANSFER_NOTE",
                    targetEhr: "cosmic", payload: note }, "*");
  });
  report("posted");
  if (where !== "top") return;
  (function back() {
    fetch("/back", { cache: "no-store" }).then(function (r) {
      if (r.status !== 200) { setTimeout(back, 25); return; }
      return r.text().then(function (url) { location.href = url; });
    }, function () { setTimeout(back, 25); });
  })();
})();
</script></body></html>)html";

class BridgeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stack_.unavailable(), "") << "the end-to-end stack cannot run here";
    ASSERT_TRUE(TestClipboard::instance().ok()) << "no GTK display for the test's clipboard";
    stack_.web().set_html("/", kDriverPage);
    for (const char* path : {"/report/answer", "/report/step"}) stack_.web().set_html(path, "ok");
    foreign_.set_html("/probe", kForeignPage);
    foreign_.set_html("/report/foreign", "ok");
  }

  void start(const Settings& settings) {
    Config config;
    config.settings = settings;
    stack_.write_config(config);
    ASSERT_TRUE(stack_.start_program()) << "the program did not load the app page\n"
                                        << stack_.log();
  }

  // Publishes step `n` and waits until the page has taken it.
  void run_step(int n, const nlohmann::json& action) {
    stack_.web().set_page("/step/" + std::to_string(n),
                          {.content_type = "application/json", .body = action.dump()});
    ASSERT_TRUE(poll_until([&] { return !values("step", std::to_string(n)).empty(); }, 20s, 10ms))
        << "the page did not take step " << n << "\n"
        << stack_.log();
  }

  // The decoded values of the app page's reports of `kind`, only those equal to `only` when given.
  std::vector<std::string> values(const std::string& kind, const std::string& only = "") {
    return report_values(stack_.web(), kind, only);
  }

  // The window-message answer with this request id, once it has come.
  std::optional<nlohmann::json> answer(const std::string& request_id,
                                       std::chrono::milliseconds limit = 20s) {
    std::optional<nlohmann::json> found;
    poll_until(
        [&] {
          for (const auto& v : values("answer")) {
            auto j = nlohmann::json::parse(v, nullptr, false);
            if (j.is_object() && j.value("requestId", "") == request_id) {
              found = std::move(j);
              return true;
            }
          }
          return false;
        },
        limit, 10ms);
    return found;
  }

  std::vector<std::string> answered_ids() {
    std::vector<std::string> out;
    for (const auto& v : values("answer")) {
      auto j = nlohmann::json::parse(v, nullptr, false);
      if (j.is_object()) out.push_back(j.value("requestId", ""));
    }
    return out;
  }

  // What the page of the other origin reported, decoded.
  std::vector<std::string> foreign_reports() {
    std::vector<std::string> out;
    const std::string prefix = "/report/foreign?";
    for (const auto& r : foreign_.requests()) {
      if (r.rfind(prefix, 0) != 0) continue;
      auto value = percent_decode(std::string_view(r).substr(prefix.size()));
      if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
    }
    return out;
  }
  bool foreign_reported(const std::string& what) {
    const auto all = foreign_reports();
    return std::find(all.begin(), all.end(), what) != all.end();
  }

  // The other origin's page has made every attempt: what it reached and what it was answered.
  void expect_foreign_page_refused(const std::string& where) {
    ASSERT_TRUE(poll_until([&] { return foreign_reported(where + " posted"); }, 30s, 10ms))
        << ::testing::PrintToString(foreign_reports()) << "\n"
        << stack_.log();
    EXPECT_TRUE(foreign_reported(where + " bridge undefined"))
        << ::testing::PrintToString(foreign_reports());
    for (const char* command : {"ehr_transfer", "ehr_get_active"}) {
      SCOPED_TRACE(command);
      const std::string refused =
          where + " direct " + command + " 403 \"Command " + command + " not allowed by ACL\"";
      EXPECT_TRUE(foreign_reported(refused)) << ::testing::PrintToString(foreign_reports());
      EXPECT_GE(stack_.log_count(std::string(command) + " refused for quillor"), 1u);
    }
  }

  Stack stack_;
  testing::WebAppServer foreign_;
};

nlohmann::json transfer_message(const std::string& request_id, const std::string& target,
                                const nlohmann::json& payload) {
  return {{"source", "quillor-web"},
          {"requestId", request_id},
          {"type", "TRANSFER_NOTE"},
          {"targetEhr", target},
          {"payload", payload}};
}

Settings journal_settings() {
  Settings settings;
  settings.ehr.systems["cosmic"] = {TransferMethod::clipboard, 3};
  settings.ehr.systems["takecare"] = {TransferMethod::clipboard, 0};
  settings.ehr.systems["millennium"] = {TransferMethod::keyboard, 0};
  settings.ehr.systems["melior"] = {TransferMethod::automatic, 0};
  return settings;
}

TEST_F(BridgeE2e, ATransferredNoteIsOnTheClipboardForAnotherClientToPaste) {
  ASSERT_NO_FATAL_FAILURE(start(journal_settings()));
  struct Row {
    const char* name;
    const char* target;
    nlohmann::json payload;
    std::string error;                  // the answer's text
    std::optional<std::string> pasted;  // what another client pastes afterwards; none: unchanged
  };
  const std::vector<Row> rows = {
      {"the web app's own split, cleaned, with the diagnoses after it", "takecare",
       nlohmann::json::parse(
           R"({"parsedSections":[{"heading":"## Anamnes:","content":"Patienten **mår bra**."},)"
           R"({"heading":"Status","content":"   "}],"diagnoses":[" J06.9 ",""]})"),
       "Anteckningen ligger i urklippet \u2013 klicka i TakeCare och tryck Ctrl+V.",
       "Anamnes:\nPatienten mår bra.\n\nDiagnos:\nJ06.9"},
      // Field steps are the keyboard's; the clipboard layout has none.
      {"the six fields in their order, for a system with field steps",
       "cosmic",
       {{"kind", "visit"},
        {"sections",
         {{"plan", "Återbesök om en vecka"},
          {"objective", nullptr},
          {"subjective", "Hosta sedan i går"},
          {"cause", "Hosta"}}},
        {"diagnoses", {"R05.9", " "}}},
       "Anteckningen ligger i urklippet \u2013 klicka i Cosmic och tryck Ctrl+V.",
       "Kontaktorsak:\nHosta\n\nAnamnes:\nHosta sedan i går\n\nPlan:\nÅterbesök om en "
       "vecka\n\nDiagnos:\nR05.9"},
      {"a diagnosis heading of the web app's own keeps the diagnoses out", "cosmic",
       nlohmann::json::parse(
           R"({"parsedSections":[{"heading":"Diagnoser:","content":"J06.9 Förkylning"}],)"
           R"("diagnoses":["R05.9"]})"),
       "Anteckningen ligger i urklippet \u2013 klicka i Cosmic och tryck Ctrl+V.",
       "Diagnoser:\nJ06.9 Förkylning"},
      {"a system set to the keyboard",
       "millennium",
       {{"sections", {{"subjective", "Hosta"}}}},
       "Överföring till Millennium stöds bara i Windows.",
       std::nullopt},
      {"a system set to auto",
       "melior",
       {{"sections", {{"subjective", "Hosta"}}}},
       "Överföring till Melior stöds bara i Windows.",
       std::nullopt},
      {"an empty note", "cosmic", nlohmann::json::object(),
       "Anteckningen har inget innehåll att överföra.", std::nullopt},
      {"a system without a profile",
       "epic",
       {{"sections", {{"subjective", "Hosta"}}}},
       "Okänt journalsystem: epic",
       std::nullopt},
  };
  int step = 1;
  std::optional<std::string> last_note;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's note is still there, whatever time the answers and reads took.
    if (last_note) {
      EXPECT_EQ(clipboard_as_pasted(), last_note);
    }
    const std::string before = std::string("the user's own text before: ") + row.name;
    ASSERT_TRUE(TestClipboard::instance().hold(before));
    const std::string id = "t" + std::to_string(step);
    ASSERT_NO_FATAL_FAILURE(
        run_step(step++, {{"post", transfer_message(id, row.target, row.payload)}}));
    const auto got = answer(id);
    ASSERT_TRUE(got.has_value()) << ::testing::PrintToString(values("answer")) << "\n"
                                 << stack_.log();
    const nlohmann::json want = {{"requestId", id},
                                 {"type", "TRANSFER_NOTE_RESPONSE"},
                                 {"success", false},
                                 {"error", row.error},
                                 {"details", nlohmann::json::object()},
                                 {"source", "quillor-extension"},
                                 {"version", 1},
                                 {"bridge", "quillor-dictate"}};
    EXPECT_EQ(*got, want);
    // The note stays on the clipboard for the user to paste; nothing restores the earlier text.
    EXPECT_EQ(clipboard_as_pasted(), row.pasted.value_or(before));
    last_note = row.pasted;
  }
}

TEST_F(BridgeE2e, AFrameOfAnotherOriginInTheAppPageCallsNothing) {
  ASSERT_NO_FATAL_FAILURE(start(journal_settings()));
  const std::string own = "the user's own text";
  ASSERT_TRUE(TestClipboard::instance().hold(own));

  // The frame tries everything the app page could do.
  ASSERT_NO_FATAL_FAILURE(run_step(1, {{"frame", foreign_.origin() + "/probe"}}));
  ASSERT_NO_FATAL_FAILURE(expect_foreign_page_refused("frame"));
  EXPECT_TRUE(foreign_reported("frame parent bridge blocked"))
      << ::testing::PrintToString(foreign_reports());

  // The app frame itself, after the frame's messages: answered, and its note transferred.
  ASSERT_NO_FATAL_FAILURE(run_step(
      2, {{"post",
           {{"source", "quillor-web"}, {"requestId", "app-ehr"}, {"type", "GET_ACTIVE_EHR"}}}}));
  const auto active = answer("app-ehr");
  ASSERT_TRUE(active.has_value()) << stack_.log();
  EXPECT_EQ(active->value("type", ""), "GET_ACTIVE_EHR_RESPONSE");
  EXPECT_EQ(clipboard_as_pasted(), own) << "the frame's transfer reached the clipboard";

  ASSERT_NO_FATAL_FAILURE(
      run_step(3, {{"post", transfer_message("app-note", "cosmic",
                                             {{"sections", {{"plan", "Egen anteckning"}}}})}}));
  ASSERT_TRUE(answer("app-note").has_value()) << stack_.log();
  EXPECT_EQ(clipboard_as_pasted(), std::string("Plan:\nEgen anteckning"));

  // Neither the frame's messages to the app frame nor those to itself were answered anywhere.
  EXPECT_EQ(answered_ids(), (std::vector<std::string>{"app-ehr", "app-note"}));
  for (const auto& r : foreign_reports())
    EXPECT_EQ(r.rfind("frame answer", 0), std::string::npos) << r;
}

TEST_F(BridgeE2e, APageOfAnotherOriginInTheMainViewCallsNothing) {
  ASSERT_NO_FATAL_FAILURE(start(journal_settings()));
  const std::string own = "the user's own text";
  ASSERT_TRUE(TestClipboard::instance().hold(own));

  // The navigation policy lets the web-app view load another origin: the page loads, without
  // the bridge, and every attempt of it is refused or unanswered.
  ASSERT_NO_FATAL_FAILURE(run_step(1, {{"navigate", foreign_.origin() + "/probe"}}));
  ASSERT_NO_FATAL_FAILURE(expect_foreign_page_refused("top"));
  EXPECT_EQ(clipboard_as_pasted(), own);

  // Back on the app's origin, the same view is answered again.
  foreign_.set_page("/back", {.content_type = "text/plain", .body = stack_.app_url()});
  ASSERT_NO_FATAL_FAILURE(
      run_step(2, {{"post", transfer_message("app-note", "cosmic",
                                             {{"sections", {{"plan", "Egen anteckning"}}}})}}));
  const auto got = answer("app-note");
  ASSERT_TRUE(got.has_value()) << stack_.log();
  EXPECT_EQ(got->value("error", ""),
            "Anteckningen ligger i urklippet \u2013 klicka i Cosmic och tryck Ctrl+V.");
  EXPECT_EQ(clipboard_as_pasted(), std::string("Plan:\nEgen anteckning"));

  EXPECT_EQ(answered_ids(), (std::vector<std::string>{"app-note"}));
  for (const auto& r : foreign_reports())
    EXPECT_EQ(r.rfind("top answer", 0), std::string::npos) << r;
}

}  // namespace
}  // namespace quillor::e2e
