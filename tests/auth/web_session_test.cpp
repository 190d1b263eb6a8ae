/*
 * Follows a report of the web app's session through to the desktop's own sign-in state. The report
 * and the desktop's status choose an action, and a task carries it out: logging out, clearing the
 * local files, or running the device sign-in. That sign-in fetches a device code, has the web app
 * activate it through a script, then polls until tokens arrive or the time is up. Answers come
 * from a queue per path and time from the rig's clock, so a test must drain the clock after a
 * report and advance it for polls to happen. Results are read from the requests, emitted statuses,
 * files, log lines and the busy flag that admits one task at a time.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>

// g++ 12 reports optional members of the constant tables below as maybe uninitialised.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "account_fixture.hpp"
#include "auth/auth_status.hpp"
#include "auth/device_sign_in.hpp"
#include "auth/local_auth.hpp"
#include "auth/tokens.hpp"
#include "auth/web_session.hpp"
#include "injection/log_capture.hpp"
#include "runtime/files.hpp"

namespace quillor::testing {
namespace {

namespace fs = std::filesystem;
using auth::AuthStatus;
using auth::WebSessionAction;
using auth::WebSessionReport;
using namespace std::chrono_literals;

// "h.<{"email":"ann@clinic.se"}>.s" and one for another user.
constexpr const char* kAnnToken = "h.eyJlbWFpbCI6ImFubkBjbGluaWMuc2UifQ.s";
constexpr const char* kBoToken = "h.eyJlbWFpbCI6ImJvQGNsaW5pYy5zZSJ9.s";

// Answers by path, each path its own queue; the last answer of a queue repeats.
struct Service {
  // Keyed by the request path without the base URL. A path with no entry answers like one set up
  // with fail(): connection refused.
  std::map<std::string, std::deque<Result<net::HttpResponse>>> answers;
  // Repeated calls for one path queue up in order: pending and then ok means that the first poll
  // waits and the second succeeds.
  void on(const std::string& path, long status, std::string body) {
    answers[path].push_back(fakes::HttpClientFake::answer(status, std::move(body)));
  }
  void fail(const std::string& path) { answers[path].push_back(Err("connection refused")); }
  // The handler keeps a pointer to this object, which must therefore outlive the requests. The map
  // is read at each request, so answers added after this call count too.
  void install(fakes::HttpClientFake& http) {
    http.set_handler([this](const net::HttpRequest& r) -> Result<net::HttpResponse> {
      // Cuts the base off by its length without comparing it, so requests are expected to go to
      // kFakeBaseUrl.
      const std::string path = r.url.substr(std::string(kFakeBaseUrl).size());
      auto it = answers.find(path);
      if (it == answers.end() || it->second.empty()) return Err("connection refused");
      // Copied before the pop, which would destroy it. A queue of one is never popped, so a single
      // pending answer serves a whole poll loop.
      auto next = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return next;
    });
  }
};

// Holds just the members a start answer must have; expiresIn and interval may be absent.
constexpr const char* kStartOk =
    R"({"deviceCode":"dev-secret-1","userCode":"ABCD-1234","verificationUri":"https://x/a"})";

// Compares the full URL, so a request to another base or with a query added is not counted.
std::size_t count_to(const fakes::HttpClientFake& http, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : http.requests()) n += r.url == std::string(kFakeBaseUrl) + path ? 1 : 0;
  return n;
}

// Searches within each line, so the level and target in front of the message do not matter.
bool contains(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Being signed in takes a stored token and a cached email, and the second is what tells the same
// user from another. The two are set independently here, so the caller has to pass a matching
// pair.
void sign_desktop_in(AccountRig& rig, const char* token, const char* email) {
  ASSERT_TRUE(auth::store_token(rig.tokens(), "accessToken", token).ok());
  auth::save_profile_cache(*rig.auth, {email});
}

TEST(WebSessionDecision, Table) {
  struct Row {
    const char* name;
    // A missing email means the web app did not name its user, which rules out a switch. An empty
    // string is a value like any other and differs from the desktop's email.
    WebSessionReport web;
    // An empty email means unknown and rules out a switch. Emptiness is tested before trimming, so
    // an email of two blanks counts as known and as different.
    AuthStatus desktop;
    std::optional<WebSessionAction> action;
  };
  // Emails matter just when both sides are signed in; otherwise the two flags decide. They are
  // compared after trimming, the no-break space included, and with ASCII letters folded. The two
  // spellings that differ in C3 85 and C3 A5 are upper and lower case of one non-ASCII letter, so
  // they remain different users.
  const Row rows[] = {
      {"web in, desktop out", {true, "a@b.se"}, {false, ""}, WebSessionAction::SignIn},
      {"web in without email, desktop out",
       {true, std::nullopt},
       {false, "x@y"},
       WebSessionAction::SignIn},
      {"web email null", {true, std::nullopt}, {true, "a@b.se"}, std::nullopt},
      {"desktop email empty", {true, "a@b.se"}, {true, ""}, std::nullopt},
      {"same email", {true, "a@b.se"}, {true, "a@b.se"}, std::nullopt},
      {"blanks and ASCII case",
       {true, " \tAnn@Clinic.SE\u00a0"},
       {true, "ann@clinic.se"},
       std::nullopt},
      {"other user",
       {true, "bo@clinic.se"},
       {true, "ann@clinic.se"},
       WebSessionAction::SwitchAccount},
      {"web email empty string",
       {true, ""},
       {true, "ann@clinic.se"},
       WebSessionAction::SwitchAccount},
      {"desktop email only blanks is not empty",
       {true, "ann@clinic.se"},
       {true, "  "},
       WebSessionAction::SwitchAccount},
      {"non-ASCII case differs",
       {true, "\xc3\x85sa@x.se"},
       {true, "\xc3\xa5sa@x.se"},
       WebSessionAction::SwitchAccount},
      {"web out, desktop in", {false, std::nullopt}, {true, "a@b.se"}, WebSessionAction::SignOut},
      {"web out, desktop out", {false, "a@b.se"}, {false, ""}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(auth::choose_web_session_action(row.web, row.desktop), row.action);
  }
}

TEST(WebSessionReportCommand, RefusedFromAnotherWindowBeforeAnythingHappens) {
  AccountRig rig;
  sign_desktop_in(rig, kAnnToken, "ann@clinic.se");
  // The last argument tells whether the report comes from the permitted window. This same report
  // would otherwise sign the desktop out, so the surviving token file shows that nothing was
  // started.
  auto answer = auth::auth_web_session(rig.context(), {false, std::nullopt}, false);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "not allowed from this window");
  // Gives a task started by mistake its chance to run; without this the checks below could pass
  // too early.
  rig.clock.run_until_idle();
  EXPECT_EQ(rig.http->request_count(), 0u);
  EXPECT_TRUE(fs::exists(rig.tokens()));
  EXPECT_FALSE(rig.auth->web_session().busy());
}

TEST(WebSessionReportCommand, SignOutSwitchAndNothingToDo) {
  struct Row {
    const char* name;
    std::optional<const char*> desktop_token;  // none: signed out
    WebSessionReport web;
    std::size_t logouts;
    std::size_t device_starts;
    std::vector<AuthStatus> statuses;
    bool files_left;
  };
  // A switch is a sign-out followed by a sign-in. Its one status comes from the clearing, as the
  // sign-in fails at the start request and adds none.
  const Row rows[] = {
      {"sign out", kAnnToken, {false, std::nullopt}, 1, 0, {{false, ""}}, false},
      {"switch account", kAnnToken, {true, "bo@clinic.se"}, 1, 1, {{false, ""}}, false},
      {"same account", kAnnToken, {true, "ANN@clinic.se "}, 0, 0, {}, true},
      {"both signed out", std::nullopt, {false, std::nullopt}, 0, 0, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AccountRig rig;
    Service service;
    service.on("/v1/session/logout", 401, R"({"error":"x"})");  // refused: no matter
    service.on("/v1/device/start", 500, "");
    service.install(*rig.http);
    if (row.desktop_token) sign_desktop_in(rig, *row.desktop_token, "ann@clinic.se");
    LogCapture logs;
    auto answer = auth::auth_web_session(rig.context(), row.web, true);
    ASSERT_TRUE(answer.ok());
    // The answer says just that the report was accepted: it is null in the switch row too, where
    // the sign-in fails.
    EXPECT_TRUE(answer->is_null());
    rig.clock.run_until_idle();
    EXPECT_EQ(count_to(*rig.http, "/v1/session/logout"), row.logouts);
    EXPECT_EQ(count_to(*rig.http, "/v1/device/start"), row.device_starts);
    EXPECT_EQ(rig.shell->emitted(), row.statuses);
    EXPECT_EQ(fs::exists(rig.tokens()), row.files_left);
    EXPECT_EQ(fs::exists(rig.profile()), row.files_left);
    EXPECT_FALSE(rig.auth->web_session().busy());
    if (row.logouts) {
      // The logout is the first request in the switch row as well, ahead of the device start. It
      // carries the old token, which must therefore be read before the local files are cleared.
      const auto logout = rig.http->requests().front();
      EXPECT_EQ(logout.method, net::HttpMethod::Post);
      EXPECT_FALSE(logout.body.has_value());
      ASSERT_EQ(logout.headers.size(), 1u);
      EXPECT_EQ(logout.headers[0], (std::pair<std::string, std::string>{
                                       "Authorization", std::string("Bearer ") + kAnnToken}));
    }
    // Checked in each row, since a switch clears the desktop too but must not log this line.
    EXPECT_EQ(contains(logs.lines(), "dictation signed out: the web app is signed out"),
              std::string(row.name) == "sign out");
  }
}

TEST(WebSessionReportCommand, SignOutWithoutTokenSendsNoLogoutButClearsAndEmits) {
  AccountRig rig;
  auth::save_profile_cache(*rig.auth, {"ann@clinic.se"});
  // The web app is out, the desktop has no token: nothing to do at all.
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {false, std::nullopt}, true).ok());
  rig.clock.run_until_idle();
  EXPECT_EQ(rig.http->request_count(), 0u);
  EXPECT_TRUE(rig.shell->emitted().empty());

  // The task itself, called with SignOut while no token is stored, still clears and emits.
  auth::WebSessionGuards::Release busy(&rig.auth->web_session());
  // The task below holds ctx and busy by reference, so both must outlive it; draining the clock
  // lets it finish within this scope.
  auto ctx = rig.context();
  // Called directly because the decision gives no action when both sides are signed out, so a
  // report cannot lead here.
  Spawner::spawn(rig.io.get_executor(), [&]() -> Task<void> {
    co_await auth::apply_web_session(ctx, WebSessionAction::SignOut, busy);
  });
  rig.clock.run_until_idle();
  EXPECT_EQ(rig.http->request_count(), 0u);
  EXPECT_FALSE(fs::exists(rig.profile()));
  EXPECT_EQ(rig.shell->emitted(), (std::vector<AuthStatus>{{false, ""}}));
}

TEST(WebSessionReportCommand, ThrottledForExactlySixtySecondsAfterAFailureSignOutNever) {
  AccountRig rig;
  Service service;
  // The single 404 repeats, so each sign-in let through ends at its first request, and the number
  // of starts equals the number of attempts.
  service.on("/v1/device/start", 404, "");
  service.install(*rig.http);
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  ASSERT_EQ(count_to(*rig.http, "/v1/device/start"), 1u);  // failed: noted at T

  // No time has passed since the failure, so this is 59.999 s after T, the last millisecond at
  // which a sign-in is held back.
  rig.clock.advance(60s - 1ms);
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  EXPECT_EQ(count_to(*rig.http, "/v1/device/start"), 1u) << "held back before T + 60 s";
  EXPECT_FALSE(rig.auth->web_session().busy()) << "a throttled report never touches the flag";

  // A sign-out is not held back.
  sign_desktop_in(rig, kAnnToken, "ann@clinic.se");
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {false, std::nullopt}, true).ok());
  rig.clock.run_until_idle();
  EXPECT_FALSE(fs::exists(rig.tokens()));

  rig.clock.advance(1ms);  // exactly T + 60 s
  // Let through on the boundary itself. Neither the dropped report nor the sign-out in between has
  // moved T, and the sign-out has left the desktop signed out, so this report asks for a sign-in
  // again.
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  EXPECT_EQ(count_to(*rig.http, "/v1/device/start"), 2u);
}

TEST(WebSessionReportCommand, OneTaskAtATime) {
  AccountRig rig;
  Service service;
  service.on("/v1/device/start", 200, kStartOk);
  service.on("/v1/device/poll", 200, R"({"status":"pending"})");
  service.install(*rig.http);
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  // Sent before the clock is drained, so the busy flag must already be taken when the first call
  // returns.
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  EXPECT_EQ(count_to(*rig.http, "/v1/device/start"), 1u);
  EXPECT_TRUE(rig.auth->web_session().busy());
  rig.clock.advance(10s);
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  EXPECT_EQ(count_to(*rig.http, "/v1/device/start"), 1u) << "dropped while the task runs";
  // Now 70 s in, past the 60 s for which the task polls, so it has given up and freed the flag.
  rig.clock.advance(60s);
  EXPECT_FALSE(rig.auth->web_session().busy());
}

// Each way a sign-in task can end: the busy flag is always free afterwards, and every end but
// "ok" is a noted failure.
TEST(SignInTask, EveryEndReleasesTheBusyFlag) {
  struct Row {
    const char* name;
    // Prepares the service's answers and, where needed, the shell before the report is sent.
    std::function<void(Service&, AccountShellFake&)> arrange;
    const char* log_line;
    // True when the end starts the hold on further sign-ins.
    bool failure_noted;
    // Scripts handed to the web app's view: 0 when the task ends before that step, 1 from there
    // on, even if the view refuses the script.
    std::size_t scripts;
  };
  // The rows follow the order of the sign-in itself: the start request, its answer, the view, its
  // origin, the script, the poll. A row therefore sets up success for the steps before the one
  // that ends it.
  const Row rows[] = {
      {"start cannot be sent", [](Service& s, AccountShellFake&) { s.fail("/v1/device/start"); },
       "dictation sign-in: device start failed: the account service cannot be reached", true, 0},
      {"start 404", [](Service& s, AccountShellFake&) { s.on("/v1/device/start", 404, "{}"); },
       "dictation sign-in: device start failed: device/start failed: the account service "
       "answered status 404",
       true, 0},
      {"start body lacks userCode",
       [](Service& s, AccountShellFake&) {
         s.on("/v1/device/start", 200, R"({"deviceCode":"d","verificationUri":"u"})");
       },
       "dictation sign-in: device start failed: invalid device/start response: missing field "
       "`userCode` in struct DeviceStartResponse",
       true, 0},
      {"no web-app view",
       [](Service& s, AccountShellFake& shell) {
         s.on("/v1/device/start", 200, kStartOk);
         shell.view_present = false;
       },
       "dictation sign-in: the Quillor webview is missing", true, 0},
      {"view on another origin",
       [](Service& s, AccountShellFake& shell) {
         s.on("/v1/device/start", 200, kStartOk);
         shell.committed_origin = "https://app.example.evil";
       },
       "dictation sign-in: the web app is not on its own origin", true, 0},
      {"view without a committed page",
       [](Service& s, AccountShellFake& shell) {
         s.on("/v1/device/start", 200, kStartOk);
         // With no committed page there is no origin to compare, and that ends the task just as a
         // foreign origin does.
         shell.committed_origin = std::nullopt;
       },
       "dictation sign-in: the web app is not on its own origin", true, 0},
      {"script refused",
       [](Service& s, AccountShellFake& shell) {
         s.on("/v1/device/start", 200, kStartOk);
         shell.evaluate_error = "the view is gone";
       },
       "dictation sign-in: asking the web app to activate: the view is gone", true, 1},
      {"poll answers 500",
       [](Service& s, AccountShellFake&) {
         s.on("/v1/device/start", 200, kStartOk);
         // An error status ends the sign-in at the first poll, unlike a refused connection or an
         // unreadable answer, after which the polling goes on.
         s.on("/v1/device/poll", 500, "");
       },
       "dictation sign-in: the web app did not confirm the device", true, 1},
      {"poll answers OK in capitals",
       [](Service& s, AccountShellFake&) {
         s.on("/v1/device/start", 200, kStartOk);
         // The status is matched with its exact case. This one is neither ok nor pending, so the
         // loop ends although a token came with it.
         s.on("/v1/device/poll", 200, R"({"status":"OK","accessToken":"t"})");
       },
       "dictation sign-in: the web app did not confirm the device", true, 1},
      {"poll ok",
       [](Service& s, AccountShellFake&) {
         s.on("/v1/device/start", 200, kStartOk);
         s.on("/v1/device/poll", 200,
              std::string(R"({"status":"ok","accessToken":")") + kAnnToken + "\"}");
       },
       "dictation signed in through the web app", false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AccountRig rig;
    Service service;
    row.arrange(service, *rig.shell);
    service.install(*rig.http);
    LogCapture logs;
    ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "ann@clinic.se"}, true).ok());
    rig.clock.run_until_idle();
    // The first poll is due 2 s after the script. Rows that end earlier are already finished by
    // now, and the extra time changes nothing for them.
    rig.clock.advance(2s);
    rig.clock.run_until_idle();
    EXPECT_FALSE(rig.auth->web_session().busy());
    EXPECT_TRUE(contains(logs.lines(), row.log_line)) << logs.lines().size();
    // Asked at the clock's present time, well within 60 s of the end, so the hold shows whether a
    // failure was noted.
    EXPECT_EQ(rig.auth->web_session().sign_in_held_back(rig.clock.now()), row.failure_noted);
    EXPECT_EQ(rig.shell->evaluated().size(), row.scripts);
  }
}

TEST(SignInTask, DroppedUnfinishedReleasesTheBusyFlag) {
  // Held by pointer so that the rig can be destroyed in the middle of the test.
  auto rig = std::make_unique<AccountRig>();
  Service service;
  service.on("/v1/device/start", 200, kStartOk);
  service.on("/v1/device/poll", 200, R"({"status":"pending"})");
  service.install(*rig->http);
  // A handle of its own keeps the state readable once the rig is gone.
  auto auth_state = rig->auth;
  ASSERT_TRUE(auth::auth_web_session(rig->context(), {true, "a@b.se"}, true).ok());
  rig->clock.run_until_idle();
  ASSERT_TRUE(auth_state->web_session().busy());
  // The runtime goes away while the task sleeps: its frame is destroyed unfinished.
  rig.reset();
  // No further line of the task runs, so the flag can be freed just by the destruction of what its
  // frame holds.
  EXPECT_FALSE(auth_state->web_session().busy());
}

TEST(PollLoop, PendingUntilSixtySecondsAtMostThirtyPollsTwoSecondsApart) {
  AccountRig rig;
  Service service;
  service.on("/v1/device/start", 200, kStartOk);
  service.on("/v1/device/poll", 200, R"({"status":"pending"})");
  service.install(*rig.http);
  LogCapture logs;
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  // The script goes out without any time passing, so the polls below are timed from this moment.
  ASSERT_EQ(rig.shell->evaluated().size(), 1u);
  rig.clock.advance(2s - 1ms);
  EXPECT_EQ(count_to(*rig.http, "/v1/device/poll"), 0u);
  rig.clock.advance(1ms);
  EXPECT_EQ(count_to(*rig.http, "/v1/device/poll"), 1u) << "first poll 2 s after the script";
  const auto poll = rig.http->requests().back();
  EXPECT_EQ(*poll.body, R"({"deviceCode":"dev-secret-1"})");
  // 2 s + 56 s = 58 s, and one poll every 2 s makes 58 / 2 = 29.
  rig.clock.advance(56s);
  EXPECT_EQ(count_to(*rig.http, "/v1/device/poll"), 29u);
  EXPECT_TRUE(rig.auth->web_session().busy());
  rig.clock.advance(2s);  // 60 s: the thirtieth poll, then the loop gives up
  EXPECT_EQ(count_to(*rig.http, "/v1/device/poll"), 30u);
  // Time for five more polls, which shows that the loop has ended and is not just waiting.
  rig.clock.advance(10s);
  EXPECT_EQ(count_to(*rig.http, "/v1/device/poll"), 30u);
  EXPECT_FALSE(rig.auth->web_session().busy());
  EXPECT_TRUE(contains(logs.lines(), "dictation sign-in: the web app did not confirm the device"));
  EXPECT_EQ(rig.auth->pending_device_code(), "dev-secret-1") << "a time-out keeps the code";
  // Nothing about the desktop's session has changed, so no status is emitted.
  EXPECT_TRUE(rig.shell->emitted().empty());
}

TEST(PollLoop, OkStoresTokensAndTheTokensEmail) {
  struct Row {
    const char* name;
    std::string answer;
    // nullptr: the expected text is built from the token in the checks below.
    const char* tokens_file;
    // Empty: no profile is cached beforehand.
    const char* email_before;
    const char* email_after;
  };
  const std::string ann = kAnnToken;
  // The email saved is the one in the access token, not the one in the report, which differs in
  // each row. The opaque token has no full stop and so no claims, and the email cached earlier
  // stays.
  const Row rows[] = {
      {"with refresh token",
       R"({"status":"ok","accessToken":")" + ann + R"(","refreshToken":"rt-secret"})", nullptr, "",
       "ann@clinic.se"},
      {"refresh token null",
       R"({"status":"ok","accessToken":")" + ann + R"(","refreshToken":null})", nullptr, "",
       "ann@clinic.se"},
      {"token without email keeps the cached one",
       R"({"status":"ok","accessToken":"opaque-token","extra":[1]})",
       R"({"accessToken":"opaque-token"})", "old@clinic.se", "old@clinic.se"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AccountRig rig;
    if (*row.email_before) auth::save_profile_cache(*rig.auth, {row.email_before});
    Service service;
    service.on("/v1/device/start", 200, kStartOk);
    service.on("/v1/device/poll", 200, R"({"status":"pending"})");
    service.on("/v1/device/poll", 200, row.answer);
    service.install(*rig.http);
    ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
    rig.clock.run_until_idle();
    // Polls fall at 2 s and 4 s: the first gets the pending answer, the second the row's own.
    rig.clock.advance(4s);
    EXPECT_EQ(count_to(*rig.http, "/v1/device/poll"), 2u);
    const std::string tokens = *read_file(rig.tokens());
    if (row.tokens_file) {
      EXPECT_EQ(tokens, row.tokens_file);
    } else if (std::string(row.name) == "with refresh token") {
      EXPECT_EQ(tokens, R"({"accessToken":")" + ann + R"(","refreshToken":"rt-secret"})");
    } else {
      // A null refresh token is left out of the file, not stored as null or as empty text.
      EXPECT_EQ(tokens, R"({"accessToken":")" + ann + R"("})");
    }
    EXPECT_EQ(*read_file(rig.profile()),
              std::string("{\n  \"email\": \"") + row.email_after + "\"\n}");
    EXPECT_EQ(rig.shell->emitted(), (std::vector<AuthStatus>{{true, row.email_after}}));
    // Success forgets the device code, whereas a time-out keeps it.
    EXPECT_EQ(rig.auth->pending_device_code(), std::nullopt);
    EXPECT_FALSE(rig.auth->web_session().busy());
  }
}

TEST(PollLoop, AFailedPollGoesOnWithTheSameCode) {
  AccountRig rig;
  Service service;
  service.on("/v1/device/start", 200, kStartOk);
  // Three answers that fail in different ways, then a good one: ok without a token, text that is
  // not JSON, a refused connection, and ok with a token.
  service.on("/v1/device/poll", 200, R"({"status":"ok"})");
  service.on("/v1/device/poll", 200, "not json");
  service.fail("/v1/device/poll");
  service.on("/v1/device/poll", 200,
             std::string(R"({"status":"ok","accessToken":")") + kBoToken + "\"}");
  service.install(*rig.http);
  LogCapture logs;
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  // Polls fall at 2, 4, 6 and 8 s, one for each answer, so a failure neither shortens nor
  // lengthens the wait.
  rig.clock.advance(8s);
  EXPECT_EQ(count_to(*rig.http, "/v1/device/poll"), 4u);
  for (const auto& r : rig.http->requests())
    if (r.url.ends_with("/v1/device/poll")) {
      EXPECT_EQ(*r.body, R"({"deviceCode":"dev-secret-1"})");
    }
  const auto lines = logs.lines();
  EXPECT_TRUE(contains(lines, "dictation sign-in: poll failed: poll ok without accessToken"));
  EXPECT_TRUE(contains(lines, "dictation sign-in: poll failed: invalid poll response: "));
  EXPECT_TRUE(
      contains(lines, "dictation sign-in: poll failed: the account service cannot be reached"));
  // One status in spite of three failed polls, with the email from the token and not from the
  // report.
  EXPECT_EQ(rig.shell->emitted(), (std::vector<AuthStatus>{{true, "bo@clinic.se"}}));
}

TEST(PollLoop, AFailedSwitchLeavesTheDesktopSignedOutWithOneStatus) {
  AccountRig rig;
  sign_desktop_in(rig, kAnnToken, "ann@clinic.se");
  Service service;
  service.on("/v1/session/logout", 204, "");
  service.on("/v1/device/start", 200, kStartOk);
  // Ends the sign-in at its first poll, after the old account has been logged out and cleared.
  service.on("/v1/device/poll", 503, "");
  service.install(*rig.http);
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "bo@clinic.se"}, true).ok());
  rig.clock.run_until_idle();
  rig.clock.advance(2s);
  EXPECT_FALSE(rig.auth->web_session().busy());
  // The old account is not brought back, and the failed sign-in adds no second status to the one
  // from the clearing.
  EXPECT_EQ(rig.shell->emitted(), (std::vector<AuthStatus>{{false, ""}}));
  EXPECT_EQ(auth::auth_status(*rig.auth), (AuthStatus{false, ""}));
}

// Runs the start request by itself, without a report or task around it, to check how its answer is
// parsed and what is sent.
TEST(DeviceRequests, AnswersReadStrictlyWithoutQuotingThem) {
  struct Row {
    const char* name;
    long status;
    std::string body;
    std::optional<std::string> error;  // chain; none: accepted
  };
  // expiresIn and interval may be absent, null or an unsigned integer. An error names the field
  // and the kind of value but not the value: "900" in quotes is reported as a string, -1 as an
  // integer. Status 201 is accepted like 200, while 400 and 599 are refused without regard to the
  // body.
  const Row rows[] = {
      {"minimal", 200, R"({"deviceCode":"d","userCode":"U","verificationUri":"v"})", std::nullopt},
      {"expiresIn null, no interval", 200,
       R"({"deviceCode":"d","userCode":"U","verificationUri":"v","expiresIn":null})", std::nullopt},
      {"other members ignored", 201,
       R"({"x":{"y":1},"deviceCode":"d","userCode":"U","verificationUri":"v","interval":5})",
       std::nullopt},
      {"expiresIn as text", 200,
       R"({"deviceCode":"d","userCode":"U","verificationUri":"v","expiresIn":"900"})",
       "invalid device/start response: invalid type for `expiresIn` in struct "
       "DeviceStartResponse: a string, expected an unsigned integer or null"},
      {"negative interval", 200,
       R"({"deviceCode":"d","userCode":"U","verificationUri":"v","interval":-1})",
       "invalid device/start response: invalid type for `interval` in struct "
       "DeviceStartResponse: an integer, expected an unsigned integer or null"},
      {"repeated deviceCode", 200,
       R"({"deviceCode":"d","deviceCode":"e","userCode":"U","verificationUri":"v"})",
       "invalid device/start response: duplicate field `deviceCode` in struct DeviceStartResponse"},
      {"an array", 200, R"(["deviceCode"])",
       "invalid device/start response: invalid type: a sequence, expected struct "
       "DeviceStartResponse"},
      {"status 400", 400, "{}", "device/start failed: the account service answered status 400"},
      {"status 599", 599, "{}", "device/start failed: the account service answered status 599"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AccountRig rig;
    // An earlier code makes both outcomes visible: a refused answer leaves it in place, an
    // accepted one replaces it with "d".
    rig.auth->set_pending_device_code("earlier");
    rig.http->push(row.status, row.body);
    // Stays empty until the coroutine has finished, which tells a request that never completed
    // from one that was refused.
    std::optional<Result<auth::DeviceStartResponse>> got;
    Spawner::spawn(rig.io.get_executor(),
                   [&]() -> Task<void> { got.emplace(co_await auth::start_device(*rig.auth)); });
    rig.clock.run_until_idle();
    ASSERT_TRUE(got.has_value());
    if (row.error) {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error().chain(), *row.error);
      EXPECT_EQ(rig.auth->pending_device_code(), "earlier");
    } else {
      ASSERT_TRUE(got->ok()) << got->error().chain();
      EXPECT_EQ(rig.auth->pending_device_code(), "d");
    }
    // Checked in the refused rows too, since the request does not depend on how the answer turns
    // out.
    const auto sent = rig.http->requests().at(0);
    EXPECT_EQ(sent.url, std::string(kFakeBaseUrl) + "/v1/device/start");
    EXPECT_EQ(*sent.body, R"({"platform":"linux"})");
    EXPECT_EQ(sent.timeout, auth::ACCOUNT_REQUEST_TIMEOUT);
    EXPECT_EQ(sent.redirects, net::Redirects::Refuse);
  }
}

TEST(ActivationScript, CodeAndOriginGoInAsJsonAndTheOriginIsTestedFirst) {
  // The code goes in as a JSON string: the quote and the backslash are escaped, the slash and
  // angle brackets stay. The && chain stops at the first false part, so on another origin, or
  // without the desktop object, __activate is not called.
  EXPECT_EQ(auth::activation_script("AB\"C\\D</script>", "https://app.example"),
            "window.location.origin === \"https://app.example\" && window.quillorDesktop && "
            "window.quillorDesktop.__activate(\"AB\\\"C\\\\D</script>\");");
  // A raw line break would end the string literal, so it becomes \n. U+2028 stays as it is, which
  // current JavaScript allows inside a string literal.
  EXPECT_EQ(auth::activation_script("A\nB\u2028", "o"),
            "window.location.origin === \"o\" && window.quillorDesktop && "
            "window.quillorDesktop.__activate(\"A\\nB\u2028\");");
}

TEST(SignInLogs, NeverCarryTokensCodesOrBodies) {
  AccountRig rig;
  Service service;
  // The answers from here on contain each text searched for below: the codes in the start answer,
  // body-secret in the pending and failing polls, the tokens in the last one.
  service.on("/v1/device/start", 200, kStartOk);
  service.on("/v1/device/poll", 200, R"({"status":"pending","secretField":"body-secret"})");
  service.on("/v1/device/poll", 200, R"({"status":"ok","note":"body-secret"})");
  service.on("/v1/device/poll", 200, R"({"status":"ok","accessToken":12,"x":"body-secret"})");
  service.on("/v1/device/poll", 200,
             R"({"status":"ok","accessToken":"tok-secret", "refreshToken":"rt-secret"})");
  service.install(*rig.http);
  LogCapture logs;
  ASSERT_TRUE(auth::auth_web_session(rig.context(), {true, "a@b.se"}, true).ok());
  rig.clock.run_until_idle();
  // Four polls are needed, at 2, 4, 6 and 8 s: pending, ok without a token, a token that is a
  // number, then success. The failing ones matter most, as their errors are logged.
  rig.clock.advance(10s);
  // Shows that the sign-in ran to its end; otherwise the search below could pass merely because
  // few lines were logged.
  ASSERT_EQ(rig.shell->emitted().size(), 1u);
  for (const auto& line : logs.lines()) {
    SCOPED_TRACE(line);
    for (const char* secret :
         {"dev-secret-1", "ABCD-1234", "tok-secret", "rt-secret", "body-secret"})
      EXPECT_EQ(line.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace quillor::testing
