// The account requests over real HTTP(S) against the local account service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account_fixture.hpp"
#include "account_service.hpp"
#include "webapp_server.hpp"

// Replies and requests name only the members that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "auth/auth_status.hpp"
#include "auth/device_sign_in.hpp"
#include "auth/profile_lookup.hpp"
#include "auth/tokens.hpp"
#include "auth/web_session.hpp"
#include "runtime/files.hpp"

namespace quillor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = AccountService::Reply;

// An account state on the real client against `base_url`, requests inline, virtual time.
struct LiveRig {
  // The timeout is real time, spent in the HTTP client, while `clock` moves only the coroutines'
  // timers. Tests of late answers pass 300ms to keep the wait short.
  explicit LiveRig(std::string base_url, std::chrono::milliseconds timeout = 10s)
      : auth(std::make_shared<auth::AuthState>(
            dir.path(), std::move(base_url),
            auth::ServiceClient(net::make_curl_http_client(), timeout))) {}
  AccountTempDir dir;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<auth::AuthState> auth;
  std::shared_ptr<AccountShellFake> shell = std::make_shared<AccountShellFake>();

  // Drives one coroutine to its end and hands back its result. The optional lets T lack a default
  // constructor. Nothing here advances the virtual clock, so the task must finish without waiting
  // on a timer.
  template <class T>
  T run(std::function<Task<T>()> task) {
    std::optional<T> out;
    Spawner::spawn(io.get_executor(), [&]() -> Task<void> { out.emplace(co_await task()); });
    clock.run_until_idle();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }
  Result<Json> profile() {
    return run<Result<Json>>([this] { return auth::get_profile(*auth); });
  }
  // Stores the token unchecked, so tests can plant an empty one or one with control characters. No
  // profile is written with it.
  void sign_in_with(const std::string& token) {
    ASSERT_TRUE(auth::store_token(dir.path() / "tokens.json", "accessToken", token).ok());
  }
};

// A port that nothing listens on.
std::string closed_base_url() {
  // The service gives its port up when `gone` is destroyed at the return, after the URL string has
  // been made.
  AccountService gone;
  return gone.base_url();
}

// The status is judged before the body: the 401 row carries valid JSON and still gives "profile
// lookup failed". With a good status any JSON value passes, even null, while an empty or
// unparsable body gives "invalid profile response".
TEST(ProfileLookup, AnswersAndErrorTexts) {
  AccountService service;
  struct Row {
    const char* name;
    std::optional<Reply> reply;  // none: the service's own profile answer
    std::optional<std::string> answer;
    std::optional<std::string> error;
  };
  const Row rows[] = {
      {"own profile", std::nullopt, R"({"email":"ann@clinic.se"})", std::nullopt},
      {"members in key order", Reply{.body = R"({"b":1,"a":{"z":1,"y":2}})"},
       R"({"a":{"y":2,"z":1},"b":1})", std::nullopt},
      {"array", Reply{.body = " [1,\"x\"] "}, R"([1,"x"])", std::nullopt},
      {"string", Reply{.body = R"("hej")"}, R"("hej")", std::nullopt},
      {"null", Reply{.body = "null"}, "null", std::nullopt},
      {"204 without a body", Reply{.status = 204}, std::nullopt, "invalid profile response"},
      {"401 with JSON", Reply{.status = 401, .body = R"({"error":"expired"})"}, std::nullopt,
       "profile lookup failed"},
      {"503", Reply{.status = 503, .body = "down"}, std::nullopt, "profile lookup failed"},
      {"empty body", Reply{.body = ""}, std::nullopt, "invalid profile response"},
      {"not JSON", Reply{.body = "<html>", .content_type = "text/html"}, std::nullopt,
       "invalid profile response"},
  };
  // A token the service issued itself, so that its own profile answer knows the user.
  std::string issued;
  {
    // Goes through one full device sign-in: start, confirm by user code, poll. The issuer's
    // directory vanishes with this block, so the token is copied out into `issued`.
    LiveRig issuer(service.base_url());
    auto started = issuer.run<Result<auth::DeviceStartResponse>>(
        [&] { return auth::start_device(*issuer.auth); });
    ASSERT_TRUE(started.ok()) << started.error().chain();
    ASSERT_TRUE(service.confirm(started->user_code, "ann@clinic.se"));
    auto polled =
        issuer.run<Result<auth::PollOutcome>>([&] { return auth::poll_device(*issuer.auth); });
    ASSERT_TRUE(polled.ok());
    ASSERT_EQ(*polled, auth::PollOutcome::Ok);
    issued = *auth::read_access_token(issuer.dir.path() / "tokens.json");
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // All rows share one service, so a reply scripted for the row before would otherwise answer
    // this one.
    service.clear_scripts();
    if (row.reply) service.script("GET", "/v1/profile", *row.reply);
    LiveRig rig(service.base_url());
    rig.sign_in_with(issued);
    auto got = rig.profile();
    if (row.answer) {
      ASSERT_TRUE(got.ok()) << got.error().chain();
      // Compares the dumped text, so member order counts and spacing in the reply does not: "
      // [1,\"x\"] " comes out as [1,"x"].
      EXPECT_EQ(got->dump(), *row.answer);
    } else {
      ASSERT_FALSE(got.ok());
      // Compares message() and not chain(), which leaves the wording of the underlying cause open.
      EXPECT_EQ(got.error().message(), *row.error);
    }
    EXPECT_EQ(auth::auth_status(*rig.auth).logged_in, true) << "a lookup never signs out";
  }
}

TEST(ProfileLookup, RequestFormAndSendFailures) {
  AccountService service;
  service.script("GET", "/v1/profile", Reply{.body = "{}"});
  // The base URL and the path are joined as they are, so a base ending in "/" asks for
  // "//v1/profile", which needs a script of its own.
  service.script("GET", "//v1/profile", Reply{.body = "{}"});
  {
    SCOPED_TRACE("no token: no request");
    // Has to be the first block, since it expects the service's request log to be empty.
    LiveRig rig(service.base_url());
    auto got = rig.profile();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "not logged in");
    EXPECT_TRUE(service.requests().empty());
  }
  {
    SCOPED_TRACE("the empty token sends \"Bearer \"");
    LiveRig rig(service.base_url());
    // An empty token still counts as a token: the request goes out, unlike in the block above,
    // where no token is stored.
    rig.sign_in_with("");
    ASSERT_TRUE(rig.profile().ok());
    const auto r = service.requests_to("/v1/profile").back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer ");
    // A nullopt means that the header was not sent at all, which differs from an empty value.
    EXPECT_EQ(r.header("User-Agent"), std::nullopt);
    EXPECT_EQ(r.header("Expect"), std::nullopt);
    EXPECT_EQ(r.body, "");
  }
  {
    SCOPED_TRACE("a base URL ending in a slash");
    LiveRig rig(service.base_url() + "/");
    rig.sign_in_with("t");
    ASSERT_TRUE(rig.profile().ok());
    EXPECT_EQ(service.requests().back().target, "//v1/profile");
  }
  {
    SCOPED_TRACE("a tab is part of a header value: the token goes as it stands");
    LiveRig rig(service.base_url());
    rig.sign_in_with("t\tx");
    ASSERT_TRUE(rig.profile().ok());
    EXPECT_EQ(service.requests_to("/v1/profile").back().header("Authorization"), "Bearer t\tx");
  }
  // Taken after the requests that should arrive, so the rows below must leave the count unchanged.
  const std::size_t before = service.requests().size();
  struct Row {
    const char* name;
    std::string base_url;
    std::string token;
  };
  // Two kinds of failure end in the same message: header values refused before sending, and URLs
  // that lead nowhere. In "t\x1bx" the escape stops at the x, which is no hex digit, so the token
  // is t, ESC, x.
  const Row rows[] = {
      {"token with CR LF", service.base_url(), "t\r\nX-Injected: 1"},
      {"token with ESC", service.base_url(), "t\x1bx"},
      {"token with DEL", service.base_url(), "t\x7f"},
      {"nothing listens", closed_base_url(), "t"},
      {"URL that does not parse", "http://[::1", "t"},
      {"no scheme", "127.0.0.1", "t"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LiveRig rig(row.base_url);
    rig.sign_in_with(row.token);
    auto got = rig.profile();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), auth::kServiceUnreachable);
  }
  EXPECT_EQ(service.requests().size(), before) << "no bad header value reached the service";
}

// The limit of 300ms is a tenth of the 3s stalls. The phase in which it strikes decides the error:
// before the head the service counts as unreachable, after it the answer counts as invalid.
TEST(ProfileLookup, TheTimeOutBoundsTheWholeRequest) {
  AccountService service;
  {
    SCOPED_TRACE("no head in time: a send failure");
    service.script("GET", "/v1/profile", Reply{.body = "{}", .delay = 3s});
    LiveRig rig(service.base_url(), 300ms);
    rig.sign_in_with("t");
    auto got = rig.profile();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), auth::kServiceUnreachable);
  }
  {
    SCOPED_TRACE("head in time, body late: an invalid answer");
    service.script("GET", "/v1/profile", Reply{.body = "{}", .body_delay = 3s});
    LiveRig rig(service.base_url(), 300ms);
    rig.sign_in_with("t");
    auto got = rig.profile();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid profile response");
  }
}

TEST(DeviceSignIn, EveryRequestAgainstTheServiceOverHttps) {
  AccountTempDir tls;
  // The service keeps its certificate files in `tls`, which is declared first and so is removed
  // only after the service has stopped.
  AccountService service(AccountService::Transport::Https, tls.path());
  ::setenv("SSL_CERT_FILE", service.ca_file().c_str(), 1);
  LiveRig rig(service.base_url());

  auto started =
      rig.run<Result<auth::DeviceStartResponse>>([&] { return auth::start_device(*rig.auth); });
  ASSERT_TRUE(started.ok()) << started.error().chain();
  // at(0) throws if the request was never made, which fails the test instead of reading past the
  // end.
  const auto start = service.requests_to("/v1/device/start").at(0);
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.body, R"({"platform":"linux"})");
  EXPECT_EQ(start.header("Content-Type"), "application/json");
  EXPECT_EQ(start.header("Authorization"), std::nullopt);
  EXPECT_EQ(start.header("User-Agent"), std::nullopt);
  EXPECT_EQ(start.header("Expect"), std::nullopt);

  auto poll = [&] {
    return rig.run<Result<auth::PollOutcome>>([&] { return auth::poll_device(*rig.auth); });
  };
  auto pending = poll();
  ASSERT_TRUE(pending.ok()) << pending.error().chain();
  EXPECT_EQ(*pending, auth::PollOutcome::Pending);
  // poll_device is given no code: the account state has kept the one from start_device. With a
  // device code of abc the expected body is {"deviceCode":"abc"}.
  EXPECT_EQ(service.requests_to("/v1/device/poll").at(0).body,
            R"({"deviceCode":")" + started->device_code + "\"}");
  // The user confirms with the user code while the desktop polls with the device code; both come
  // from the same start.
  ASSERT_TRUE(service.confirm(started->user_code, "ann@clinic.se"));
  auto ok = poll();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, auth::PollOutcome::Ok);
  EXPECT_EQ(auth::auth_status(*rig.auth), (auth::AuthStatus{true, "ann@clinic.se"}));
  const auto tokens = auth::read_json_object(rig.dir.path() / "tokens.json");
  EXPECT_TRUE(tokens.contains("refreshToken"));
  auto expired = poll();  // nothing pending any more: no request
  EXPECT_EQ(*expired, auth::PollOutcome::Expired);
  // The pending and the successful poll make two; the expired one added none.
  EXPECT_EQ(service.requests_to("/v1/device/poll").size(), 2u);

  // Read before the logout, so the comparison does not depend on what the logout does to the file.
  const std::string token = *auth::read_access_token(rig.dir.path() / "tokens.json");
  // run() keeps its result in an optional, which cannot hold void, so the logout is wrapped in a
  // task that returns a bool.
  rig.run<bool>([&]() -> Task<bool> {
    co_await auth::request_logout(*rig.auth);
    co_return true;
  });
  const auto logout = service.requests_to("/v1/session/logout").at(0);
  EXPECT_EQ(logout.header("Authorization"), "Bearer " + token);
  EXPECT_EQ(logout.body, "");
  EXPECT_EQ(logout.header("Content-Type"), std::nullopt);

  // A CA the client does not trust: the service cannot be reached.
  ::unsetenv("SSL_CERT_FILE");
  // The same rig succeeded earlier, so only the missing SSL_CERT_FILE can make this start fail.
  auto untrusted =
      rig.run<Result<auth::DeviceStartResponse>>([&] { return auth::start_device(*rig.auth); });
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.error().message(), auth::kServiceUnreachable);
}

// Only the start of each error chain is compared, because the tail may hold text from the JSON
// parser or the HTTP client. The 3s delays run into the rig's limit of 300ms.
TEST(DeviceSignIn, ErrorTextsOfStartAndPoll) {
  AccountService service;
  struct Row {
    const char* name;
    std::string path;
    Reply reply;
    std::string chain_prefix;
  };
  const Row rows[] = {
      {"start 404", "/v1/device/start", Reply{.status = 404, .body = "{}"},
       "device/start failed: the account service answered status 404"},
      {"start 500", "/v1/device/start", Reply{.status = 500, .body = ""},
       "device/start failed: the account service answered status 500"},
      {"start not JSON", "/v1/device/start", Reply{.body = "<html>"},
       "invalid device/start response: "},
      {"start body late", "/v1/device/start", Reply{.body = "{}", .body_delay = 3s},
       "invalid device/start response: "},
      {"start no answer in time", "/v1/device/start", Reply{.body = "{}", .delay = 3s},
       "the account service cannot be reached: "},
      {"poll not JSON", "/v1/device/poll", Reply{.body = "{"}, "invalid poll response: "},
      {"poll status missing", "/v1/device/poll", Reply{.body = "{}"},
       "invalid poll response: missing field `status` in struct DevicePollResponse"},
      {"poll ok without token", "/v1/device/poll", Reply{.body = R"({"status":"ok"})"},
       "poll ok without accessToken"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.clear_scripts();
    service.script("POST", row.path, row.reply);
    LiveRig rig(service.base_url(), 300ms);
    // The poll rows need a pending code, as a poll without one sends no request. In the start rows
    // it shows that a failed start does not replace an earlier code.
    rig.auth->set_pending_device_code("device-x");
    // Start and poll return different types; keeping just the error lets one set of checks serve
    // both.
    Result<void> outcome = Ok();
    if (row.path == "/v1/device/start") {
      auto r =
          rig.run<Result<auth::DeviceStartResponse>>([&] { return auth::start_device(*rig.auth); });
      if (!r) outcome = Err(std::move(r).error());
    } else {
      auto r = rig.run<Result<auth::PollOutcome>>([&] { return auth::poll_device(*rig.auth); });
      if (!r) outcome = Err(std::move(r).error());
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_TRUE(outcome.error().chain().starts_with(row.chain_prefix)) << outcome.error().chain();
    EXPECT_EQ(rig.auth->pending_device_code(), "device-x") << "errors leave the pending code";
  }
}

// The whole sign-in as the web-app page makes it happen: the page receives the user code through
// the evaluated script and confirms it at the service for its user; switching users switches the
// desktop, and signing the web app out signs the desktop out.
TEST(WebSession, FollowsTheWebAppsUserThroughTheService) {
  // The sign-in runs in the background, so the test alternates between letting it run, advancing
  // the clock for the next poll and confirming as the page.
  AccountService service;
  LiveRig rig(service.base_url());

  // The page: reads the user code out of the script, as its __activate would receive it.
  std::string web_user = "ann@clinic.se";
  auto page_confirms = [&] {
    const auto scripts = rig.shell->evaluated();
    ASSERT_FALSE(scripts.empty());
    const auto& s = scripts.back();
    // The 12 is the length of __activate(" with its quote, so `open` is the first character of the
    // code. From __activate("AB12") the substring up to the next quote is AB12.
    const auto open = s.find("__activate(\"") + 12;
    const std::string code = s.substr(open, s.find('"', open) - open);
    ASSERT_TRUE(service.confirm(code, web_user));
  };
  auto context = [&] {
    return auth::AccountContext{rig.auth, rig.shell, &rig.clock, rig.io.get_executor(),
                                AccountShellFake::kAppOrigin};
  };

  // Returns before the sign-in is done. run_until_idle then lets it fetch a code and hand over the
  // script, and the first 2s bring a poll that finds nothing confirmed.
  ASSERT_TRUE(auth::auth_web_session(context(), {true, web_user}, true).ok());
  rig.clock.run_until_idle();
  rig.clock.advance(2s);
  EXPECT_FALSE(fs::exists(rig.dir.path() / "tokens.json")) << "not confirmed yet";
  page_confirms();
  rig.clock.advance(2s);
  EXPECT_EQ(rig.shell->emitted(), (std::vector<auth::AuthStatus>{{true, "ann@clinic.se"}}));

  // page_confirms holds web_user by reference, so the next confirmation is made for Bo.
  web_user = "bo@clinic.se";
  ASSERT_TRUE(auth::auth_web_session(context(), {true, web_user}, true).ok());
  rig.clock.run_until_idle();
  page_confirms();
  rig.clock.advance(2s);
  // The signed-out status between the two users shows that Ann's account is closed before Bo's
  // opens, which also accounts for the single logout request.
  EXPECT_EQ(rig.shell->emitted(),
            (std::vector<auth::AuthStatus>{
                {true, "ann@clinic.se"}, {false, ""}, {true, "bo@clinic.se"}}));
  EXPECT_EQ(service.requests_to("/v1/session/logout").size(), 1u);

  ASSERT_TRUE(auth::auth_web_session(context(), {false, std::nullopt}, true).ok());
  rig.clock.run_until_idle();
  EXPECT_EQ(rig.shell->emitted().back(), (auth::AuthStatus{false, ""}));
  // One logout from the switch to Bo and one from this sign-out.
  EXPECT_EQ(service.requests_to("/v1/session/logout").size(), 2u);
  EXPECT_FALSE(fs::exists(rig.dir.path() / "tokens.json"));
  EXPECT_FALSE(rig.auth->web_session().busy());
}

// The local web app's own routes that the bridge script calls, over real HTTP.
TEST(WebAppRoutes, SessionBriefAndActivationForItsOwnPagesOnly) {
  AccountService service;
  WebAppServer webapp;
  // The posted body holds only the code; the email comes from the web app's own session, so a page
  // cannot name another user. The callback refers to the service, which is declared first and so
  // outlives the web app.
  webapp.enable_activation([&](const std::string& code, const std::string& email) {
    return service.confirm(code, email);
  });
  auto http = net::make_curl_http_client();
  auto brief = [&] {
    auto r = http->send(net::HttpRequest{.url = webapp.origin() + "/api/dictate/activate?brief=1"});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->body : std::string();
  };
  // Returns the HTTP status, or 0 when no answer came, which matches none of the expected values.
  auto activate = [&](std::optional<std::string> origin, std::string body) {
    net::HttpRequest r{.method = net::HttpMethod::Post,
                       .url = webapp.origin() + "/api/dictate/activate",
                       .headers = {{"Content-Type", "application/json"}},
                       .body = std::move(body)};
    // Without an origin the header is left out altogether, not sent empty.
    if (origin) r.headers.emplace_back("Origin", *origin);
    auto answer = http->send(r);
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? answer->status : 0L;
  };

  EXPECT_EQ(brief(), R"({"loggedIn":false})");
  LiveRig rig(service.base_url());
  auto started =
      rig.run<Result<auth::DeviceStartResponse>>([&] { return auth::start_device(*rig.auth); });
  ASSERT_TRUE(started.ok());
  const std::string code_body = R"({"code":")" + started->user_code + R"("})";
  // Origin and code are both good here, so the missing web-app session alone causes the 401. Each
  // refusal below likewise has one thing wrong: first the origin, then the body.
  EXPECT_EQ(activate(webapp.origin(), code_body), 401) << "nobody is signed in to the web app";

  webapp.sign_in("ann@clinic.se");
  EXPECT_EQ(brief(), R"({"email":"ann@clinic.se","loggedIn":true})");
  EXPECT_EQ(activate(std::nullopt, code_body), 403) << "no Origin: not the app's own page";
  // Same host but another port, which makes it a different origin.
  EXPECT_EQ(activate("http://127.0.0.1:1", code_body), 403) << "another origin";
  EXPECT_EQ(activate(webapp.origin(), "{}"), 400);
  auto poll = [&] {
    return rig.run<Result<auth::PollOutcome>>([&] { return auth::poll_device(*rig.auth); });
  };
  EXPECT_EQ(*poll(), auth::PollOutcome::Pending) << "nothing confirmed so far";
  // The code refused above is accepted now, so the failed attempts did not use it up.
  EXPECT_EQ(activate(webapp.origin(), code_body), 200);
  EXPECT_EQ(*poll(), auth::PollOutcome::Ok);
  EXPECT_EQ(auth::auth_status(*rig.auth), (auth::AuthStatus{true, "ann@clinic.se"}));
  // Five activations were posted, and only the accepted one is recorded.
  EXPECT_EQ(webapp.activation_codes(), std::vector<std::string>{started->user_code});

  webapp.sign_out();
  EXPECT_EQ(brief(), R"({"loggedIn":false})");
}

}  // namespace
}  // namespace quillor::testing
