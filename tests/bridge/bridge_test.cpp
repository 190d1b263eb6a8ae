// The bridge's pure parts: the app address rule, the grant, the script's origin, the dispatcher.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/app_url.hpp"
#include "bridge/bridge_script.hpp"
#include "bridge/commands.hpp"
#include "bridge/update_ready.hpp"
#include "bridge/web_app_grant.hpp"
#include "kit/command_answer.hpp"
#include "manifest/app_context.hpp"

namespace quillor::bridge {
namespace {

// Checks address resolution, capability building, script templating, window routing and command
// dispatch by calling them directly and comparing the results with literals. The dispatcher tests
// build a call with call_of, which ties it to an Answer, pass it to dispatch with a command
// context and then read the Answer. The return value of dispatch tells whether the name was
// recognised, while a.ok and a.body carry the command's own result, so a refused command still
// returns true. The last test also depends on order: it expects no update version first, then
// stores one outside the context and asks again.
constexpr const char* kBuiltin = "https://app.quillor.invalid/";

// A refused override gives no error: the result is kBuiltin, so a row expecting kBuiltin means
// that the override was dropped. Accepted addresses come back normalised: outer blanks trimmed,
// host in lower case, an empty path turned into "/" and the default https port removed.
TEST(AppUrl, OverrideRule) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    const char* href;
  };
  // `evil-localhost` ends in the same letters as `web.localhost` but has no dot before them, so a
  // bare suffix comparison would wrongly accept plain http for it. The byte \xff cannot occur in
  // UTF-8.
  const std::vector<Row> rows = {
      {"unset", std::nullopt, kBuiltin},
      {"https with path and blanks", "  https://App.Example.org/x/y?q=1 \n",
       "https://app.example.org/x/y?q=1"},
      {"http on localhost", "http://localhost:3000", "http://localhost:3000/"},
      {"http on capital localhost", "http://LOCALHOST:3000/", "http://localhost:3000/"},
      {"http on 127.0.0.1", "http://127.0.0.1:8080/app", "http://127.0.0.1:8080/app"},
      {"http on [::1]", "http://[::1]:8080/", "http://[::1]:8080/"},
      {"http on a .localhost name", "http://web.localhost/", "http://web.localhost/"},
      {"http elsewhere", "http://app.example.org/", kBuiltin},
      {"http on a name ending in localhost", "http://evil-localhost/", kBuiltin},
      {"file", "file:///etc/passwd", kBuiltin},
      {"no scheme", "app.example.org", kBuiltin},
      {"empty", "", kBuiltin},
      {"not UTF-8", std::string("https://a\xff.example/"), kBuiltin},
      {"default port", "https://app.example.org:443/", "https://app.example.org/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(resolve_app_url(row.value, kBuiltin).href, row.href);
  }
  // The origin keeps scheme, host and a non-default port and drops path and query.
  EXPECT_EQ(url_origin(resolve_app_url("https://app.example.org:8443/x?y", kBuiltin).href),
            "https://app.example.org:8443");
}

TEST(BridgeGrant, CapabilityForTheOrigin) {
  const auto cap = bridge_capability("https://app.example.org:8443");
  // Each ":", "/" and "." of the origin becomes a "-", so "://" turns into three dashes and
  // ":8443" into "-8443".
  EXPECT_EQ(cap.identifier, "quillor-web-https---app-example-org-8443");
  EXPECT_EQ(cap.remote_urls, std::vector<std::string>{"https://app.example.org:8443/*"});
  EXPECT_EQ(cap.webviews, std::vector<std::string>{"quillor"});
  // With no window listed, the web view label does the matching: the next test is allowed in view
  // `quillor` of window `main` and refused in view `main` of the same window.
  EXPECT_TRUE(cap.windows.empty());
  EXPECT_FALSE(cap.local);
  // Must stop the test on failure, because front() and back() on an empty list are undefined. A
  // permission added to or taken from the capability changes this number.
  ASSERT_EQ(cap.permissions.size(), 25u);
  EXPECT_EQ(cap.permissions.front(), "allow-ehr-get-active");
  EXPECT_EQ(cap.permissions.back(), "core:event:allow-unlisten");
}

TEST(BridgeGrant, TheGrantCoversOnlyTheAppOriginInTheWebAppView) {
  auto context = std::make_shared<manifest::AppContext>(manifest::build_app_context());
  // Without an authority the grant fails and records nothing.
  EXPECT_FALSE(grant_bridge(nullptr, "https://app.example.org").ok());

  auto& authority = *context->authority;
  const auto before = authority.allowed_key_count();
  ASSERT_TRUE(grant_bridge(&authority, "https://app.example.org").ok());
  EXPECT_EQ(authority.allowed_key_count(), before + 3)
      << "auth_web_session, ehr_get_active, ehr_transfer";
  // Once per origin: a second grant adds nothing.
  ASSERT_TRUE(grant_bridge(&authority, "https://app.example.org").ok());
  EXPECT_EQ(authority.allowed_key_count(), before + 3);
  EXPECT_TRUE(
      authority.decide("ehr_transfer", "main", "quillor", "https://app.example.org/notes/1").ok());
  EXPECT_FALSE(
      authority.decide("ehr_transfer", "main", "quillor", "https://app.example.org:444/").ok());
  EXPECT_FALSE(authority.decide("get_profile", "main", "quillor", "https://app.example.org/").ok());
  EXPECT_FALSE(authority.decide("ehr_transfer", "main", "main", "https://app.example.org/").ok());
}

TEST(BridgeScript, TheOriginGoesInAsAJsonString) {
  const std::string text(bridge_script_text());
  // Proves that the raw text holds the placeholder; otherwise the check that it is gone from the
  // result would pass without any replacement.
  ASSERT_NE(text.find("__QUILLOR_ORIGIN__"), std::string::npos);
  const auto script = bridge_script_for("https://a.example\"');alert(1)//");
  EXPECT_EQ(script.find("__QUILLOR_ORIGIN__"), std::string::npos);
  // The double quote in the origin comes out as \" and so cannot end the script's string literal.
  // The single quote, bracket and semicolon stay as they are, harmless inside double quotes.
  EXPECT_NE(script.find("var APP_ORIGIN = \"https://a.example\\\"');alert(1)//\";"),
            std::string::npos);
}

TEST(NewWindow, SameOriginStaysOtherOriginsOpenOutside) {
  std::vector<std::string> opened;
  // Records the address and then fails, so the expectations below also show that a failing opener
  // does not change the answer: a foreign origin still returns false.
  auto open = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return Err("no browser here");
  };
  const std::string origin = "https://app.example.org";
  EXPECT_TRUE(on_new_window(origin, "https://app.example.org/other?x=1", open));
  EXPECT_FALSE(on_new_window(origin, "https://app.example.org:8443/", open));
  EXPECT_FALSE(on_new_window(origin, "http://app.example.org/", open));
  EXPECT_FALSE(on_new_window(origin, "https://evil.example/", open));
  // The same-origin address is absent, so returning true also means that the opener was not
  // called.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://app.example.org:8443/",
                                              "http://app.example.org/", "https://evil.example/"}));
}

using kit::Answer;
using kit::call_of;

TEST(Dispatcher, NamesMatchExactlyAndArgumentsAreChecked) {
  // Covers capitals, a trailing blank, another separator and a longer name with a valid prefix.
  for (const char* name : {"App_info", "app_info ", "app-info", "get_settingsx", "nonsense"}) {
    SCOPED_TRACE(name);
    Answer a;
    auto call = call_of(name, OrderedJson::object(), a);
    EXPECT_FALSE(dispatch(CommandContext{}, call));
  }
  {
    Answer a;
    auto call = call_of("open_url", OrderedJson::object(), a);
    EXPECT_TRUE(dispatch(CommandContext{}, call));
    EXPECT_FALSE(a.ok);
    // The body is JSON text, so the outer quotes belong to the expected value.
    EXPECT_EQ(
        a.body,
        "\"invalid args `url` for command `open_url`: command open_url missing required key url\"");
  }
  {
    Answer a;
    auto call = call_of("open_url", OrderedJson{{"url", 5}}, a);
    EXPECT_TRUE(dispatch(CommandContext{}, call));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.body.find("invalid args `url` for command `open_url`: "), std::string::npos);
  }
  {
    // The context has no opener set, yet the reply is about the address: the scheme is checked
    // first.
    Answer a;
    auto call = call_of("open_url", OrderedJson{{"url", "file:///etc/passwd"}}, a);
    EXPECT_TRUE(dispatch(CommandContext{}, call));
    EXPECT_EQ(a.body, "\"only http(s) URLs can be opened\"");
  }
  {
    Answer a;
    auto call = call_of("get_settings", OrderedJson::object(), a);
    EXPECT_TRUE(dispatch(CommandContext{}, call));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "\"invalid args `core` for command `get_settings`: state not managed\"");
  }
}

TEST(Dispatcher, WebSessionReportArgumentsAreCheckedBeforeAnythingElse) {
  struct Row {
    const char* name;
    OrderedJson args;
    const char* answer;
  };
  // No row has a core, so a reply that names an argument instead of `core` shows that arguments
  // are read first. `loggedIn` is required, while `email` may be null or absent.
  const Row rows[] = {
      {"loggedIn missing", OrderedJson{{"email", "a@b.se"}},
       "invalid args `loggedIn` for command `auth_web_session`: command auth_web_session missing "
       "required key loggedIn"},
      {"loggedIn a string", OrderedJson{{"loggedIn", "yes"}},
       "invalid args `loggedIn` for command `auth_web_session`: invalid type: a string, expected "
       "a boolean"},
      {"email a number", OrderedJson{{"loggedIn", true}, {"email", 5}},
       "invalid args `email` for command `auth_web_session`: invalid type: an integer, expected a "
       "string"},
      // Valid arguments go on to the shared state, which this dispatcher has none of.
      {"email null", OrderedJson{{"loggedIn", true}, {"email", nullptr}},
       "invalid args `core` for command `auth_web_session`: state not managed"},
      {"email absent", OrderedJson{{"loggedIn", false}},
       "invalid args `core` for command `auth_web_session`: state not managed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a;
    auto call = call_of("auth_web_session", row.args, a);
    EXPECT_TRUE(dispatch(CommandContext{}, call));
    EXPECT_FALSE(a.ok);
    // dump() adds the JSON quotes, which lets the rows hold the plain message.
    EXPECT_EQ(a.body, OrderedJson(row.answer).dump());
  }
  Answer a;
  auto call = call_of("get_profile", OrderedJson::object(), a);
  EXPECT_TRUE(dispatch(CommandContext{}, call));
  EXPECT_EQ(a.body, "\"invalid args `core` for command `get_profile`: state not managed\"");
}

// Builds a new context on each call, so nothing can pass from one app_info call to the next
// through it.
CommandContext app_info_context() {
  CommandContext ctx;
  ctx.app_context = std::make_shared<manifest::AppContext>(manifest::build_app_context());
  return ctx;
}

TEST(Dispatcher, AppInfoCarriesTheUpdateSlot) {
  Answer a;
  auto call = call_of("app_info", OrderedJson::object(), a);
  ASSERT_TRUE(dispatch(app_info_context(), call));
  ASSERT_TRUE(a.ok);
  auto answer = OrderedJson::parse(a.body);
  EXPECT_EQ(answer["platform"], "linux");
  EXPECT_TRUE(answer["updateReady"].is_null());
  // Parsing into OrderedJson keeps the order of the text, which makes the position of the first
  // two keys testable.
  EXPECT_EQ(std::vector<std::string>({answer.begin().key(), std::next(answer.begin()).key()}),
            (std::vector<std::string>{"version", "platform"}));
  // Takes no context: the version is kept outside it and outlives this test, so a later check for
  // null in the same process would fail.
  set_update_ready("0.4.0");
  Answer b;
  auto again = call_of("app_info", OrderedJson::object(), b);
  ASSERT_TRUE(dispatch(app_info_context(), again));
  EXPECT_EQ(OrderedJson::parse(b.body)["updateReady"], "0.4.0");
}

}  // namespace
}  // namespace quillor::bridge
