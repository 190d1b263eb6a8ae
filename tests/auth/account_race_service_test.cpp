// Account changes that land while a request to the local account service is under way, over real
// HTTP on 127.0.0.1. The service holds the request at the chosen moment (a hook on its
// connection's thread) while the test signs out or switches, then answers: what began for one
// account writes and sends nothing for it afterwards, and a stale revocation leaves a newer
// sign-in alone.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "account_service.hpp"
#include "auth/lists.hpp"
#include "auth/local_auth.hpp"
#include "auth/session_loop.hpp"
#include "auth/settings_sync.hpp"
#include "auth/sync_envelope.hpp"
#include "auth/tokens.hpp"
#include "injection/log_capture.hpp"
#include "net/http_client.hpp"
#include "settings_host_fake.hpp"
#include "sync_rig.hpp"

// Replies name only the members that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using auth::SettingsElement;
using auth::Snippet;
using auth::Versioned;
using auth::WordlistEntry;
using Reply = AccountService::Reply;

// Runs the list sync, the settings sync and the session loop in a RaceRig: a temporary directory,
// a live service, a virtual clock and the account state the code works on. Most of the work hangs
// on a hook set with on_request: the test signs in, sets the hook, then runs one operation. The
// hook changes the account before the reply goes out, so the operation resumes with an answer
// meant for the earlier account. Afterwards the tests compare the service's request log, the files
// in the directory and the settings fake. The last test uses no hook and looks only at how a
// session check reads its answer.
const std::string kAnn = "ann@clinic.se";
const std::string kBo = "bo@clinic.se";

// Planted copies go through the program's own writer, so the service hands back the same form that
// the sync code reads.
template <class T>
std::string envelope(const Versioned<T>& v) {
  return auth::write_versioned(v, auth::JsonLayout::Compact);
}

// One configuration directory as the program has it: the account state and, on its caches, the
// sync link, both on the real HTTP client sending inline from the test's thread.
struct RaceRig {
  // Members are built in this order, and the later ones need the earlier: the clock takes io, auth
  // takes the directory and the service's URL, and the link takes auth's caches, the URL and the
  // caller.
  SyncTempDir dir;
  AccountService service;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<auth::HttpCaller> caller = auth::make_inline_caller(net::make_curl_http_client());
  std::shared_ptr<auth::AuthState> auth = std::make_shared<auth::AuthState>(
      dir.path(), service.base_url(),
      auth::ServiceClient(net::make_curl_http_client(), auth::ACCOUNT_REQUEST_TIMEOUT));
  auth::SyncLink link{auth->synced_caches(), service.base_url(), caller};
  SettingsHostFake settings;

  // Stores the token first, then the profile, as a finished sign-in leaves them. The hooks call it
  // too, to replace the account in mid-request. It returns the token so a test can look for it
  // later, and uses EXPECT because gtest's ASSERT works only in functions returning void.
  std::string sign_in(const std::string& email) {
    const std::string token = service.issue_token(email);
    EXPECT_TRUE(auth::store_token(auth->tokens_path(), "accessToken", token).ok());
    auth::save_profile_cache(*auth, {email});
    return token;
  }
  void run(const std::function<Task<void>()>& make) {
    EXPECT_TRUE(run_until_idle(io, clock, make));
  }
  bool has(const char* name) const { return fs::exists(dir.path() / name); }
  // The whole header must match: token "t" counts "Bearer t" but not "Bearer t2", and a request
  // without the header counts as 0.
  std::size_t requests_with(const std::string& token) const {
    std::size_t n = 0;
    for (const auto& r : service.requests())
      n += r.header("Authorization") == "Bearer " + token ? 1 : 0;
    return n;
  }
};

TEST(AccountRace, WorkBegunForAnAccountWritesAndSendsNothingOnceItIsGone) {
  // The local list is at version 1 and the service's copies are at 7 and 9, so each operation
  // would have something to adopt if Ann had stayed.
  const Versioned<Snippet> cached{1, {{"ua", "utan anmärkning", "Ann"}}};
  const Versioned<Snippet> newer{7, {{"ua", "utan anmärkning i övrigt", "Ann"}}};
  const Versioned<WordlistEntry> words{7, {{"Annsterm", 2.0}}};
  const Versioned<SettingsElement> settings_copy{9, {Json::parse(R"({"language":"de"})")}};
  struct Op {
    const char* name;
    const char* method;  // the request held while the account changes
    const char* path;
    std::function<Task<void>(RaceRig&)> run;
  };
  const Op ops[] = {
      {"the list sync adopting the service's newer lists", "GET", "/v1/sync/snippets",
       [](RaceRig& rig) -> Task<void> {
         co_await auth::sync_lists(auth::read_access_token(rig.auth->tokens_path()), rig.link);
       }},
      {"get_snippets adopting the service's newer list", "GET", "/v1/sync/snippets",
       [](RaceRig& rig) -> Task<void> {
         const auto answer = co_await auth::get_snippets(rig.link, rig.auth->tokens_path());
         EXPECT_EQ(answer, OrderedJson::array()) << "the account now signed in has no list";
       }},
      {"put_snippets answered with the service's conflict copy", "PUT", "/v1/sync/snippets",
       [](RaceRig& rig) -> Task<void> {
         // With the cache at version 1 and the service at 7, this PUT draws the conflict copy that
         // the row is about.
         std::vector<Snippet> mine;
         mine.push_back(Snippet{"ny", "ny text", ""});
         (void)co_await auth::put_list<Snippet>(rig.link, rig.auth->tokens_path(), "snippets",
                                                mine);
       }},
      {"the settings pull adopting the service's newer copy", "GET", "/v1/sync/settings",
       [](RaceRig& rig) -> Task<void> {
         co_await auth::pull_settings(rig.link, rig.auth->tokens_path(), rig.settings);
       }},
      {"the settings push answered with the service's conflict copy", "PUT", "/v1/sync/settings",
       [](RaceRig& rig) -> Task<void> {
         co_await auth::push_settings(rig.link, rig.auth->tokens_path(), rig.settings);
       }},
  };
  struct Change {
    const char* name;
    bool bo_signs_in;
  };
  const Change changes[] = {{"then signed out", false}, {"then switched to Bo", true}};
  // Five operations by two changes give ten runs, each on a fresh rig, so no file or logged
  // request carries over.
  for (const auto& op : ops) {
    for (const auto& change : changes) {
      SCOPED_TRACE(std::string(op.name) + ", " + change.name);
      RaceRig rig;
      const std::string ann = rig.sign_in(kAnn);
      rig.link.caches.save("snippets", cached);
      rig.service.set_account_sync_copy(kAnn, "snippets", envelope(newer));
      rig.service.set_account_sync_copy(kAnn, "wordlist", envelope(words));
      rig.service.set_account_sync_copy(kAnn, "settings", envelope(settings_copy));
      std::string bo;
      // Set to the length of the request log when the hook fires, the held request included. If
      // that is the first request, held_at is 1 and the log must still hold 1 at the end; 0 means
      // the hook never ran.
      std::size_t held_at = 0;
      rig.service.on_request(op.method, op.path, [&] {
        held_at = rig.service.requests().size();
        // Clearing comes before Bo's sign-in; the other way round it would remove what Bo has just
        // stored.
        auth::clear_local_auth(*rig.auth);
        if (change.bo_signs_in) bo = rig.sign_in(kBo);
      });
      rig.run([&] { return op.run(rig); });

      // Without this check, an operation that sent nothing would pass the next line with 0 equal
      // to 0.
      ASSERT_GT(held_at, 0u) << "the request was never made";
      EXPECT_EQ(rig.service.requests().size(), held_at) << "nothing sent after the change";
      for (const char* file : {"snippets.json", "wordlist.json", "settings-sync.json"})
        EXPECT_FALSE(rig.has(file)) << file << " written for Ann after she left";
      // Nothing may reach the settings host either: the record stays at its defaults, so the "de"
      // from version 9 was not applied.
      EXPECT_TRUE(rig.settings.saved.empty());
      EXPECT_TRUE(rig.settings.events.empty());
      EXPECT_EQ(rig.settings.record(), Settings{});
      if (change.bo_signs_in) {
        // Work begun with Ann's token must not carry on with Bo's. After a plain sign-out bo is
        // empty, so this is checked only for the switch.
        EXPECT_EQ(rig.requests_with(bo), 0u);
        EXPECT_EQ(auth::read_access_token(rig.auth->tokens_path()), bo) << "Bo's sign-in stays";
      }
    }
  }
}

// The loop passes the rejected token to clear_revoked_auth. By then Bo's token is stored, so the
// two differ and nothing is cleared.
TEST(AccountRace, ARevocationOfATokenReplacedDuringTheCheckKeepsTheNewerSignIn) {
  RaceRig rig;
  LogCapture logs;
  const std::string ann = rig.sign_in(kAnn);
  auth::AccountLink account{rig.auth->tokens_path(), rig.service.base_url(), rig.caller};
  int status_events = 0;
  // The deps point at locals of this test, so the loop has to end before they go out of scope.
  auth::SessionLoopDeps deps{
      &rig.clock,
      &account,
      &rig.link,
      &rig.settings,
      [&rig](const std::string& revoked) { return auth::clear_revoked_auth(*rig.auth, revoked); },
      [&status_events] { ++status_events; }};
  // Ann's session is over on the service, but while its check waits Bo signs in here.
  rig.service.script("GET", "/v1/session/check", Reply{.status = 401, .body = "{}"}, 1);
  std::string bo;
  // Bo signs in over Ann without a clear, and gets a pending device code that a stale clean-up
  // could wipe as well.
  rig.service.on_request("GET", "/v1/session/check", [&] {
    bo = rig.sign_in(kBo);
    rig.auth->set_pending_device_code("device-of-bo");
  });
  TaskHandle task =
      Spawner::spawn(rig.io.get_executor(), [&] { return auth::run_session_loop(deps); });
  // Lets the loop reach its wait first, so that advancing by one interval brings exactly one
  // check.
  rig.clock.run_until_idle();
  rig.clock.advance(auth::SESSION_CHECK_INTERVAL);
  task.abort();
  // Runs the aborted loop to its end while the objects it points at still exist.
  rig.clock.run_until_idle();

  ASSERT_EQ(rig.service.requests_to("/v1/session/check").size(), 1u);
  EXPECT_EQ(rig.service.requests_to("/v1/session/check")[0].header("Authorization"),
            "Bearer " + ann);
  EXPECT_EQ(auth::read_access_token(rig.auth->tokens_path()), bo);
  EXPECT_TRUE(rig.has("auth.json"));
  EXPECT_EQ(rig.auth->profile().email, kBo);
  EXPECT_EQ(rig.auth->pending_device_code(), "device-of-bo");
  EXPECT_EQ(status_events, 0);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("revoked"), std::string::npos) << line;
}

TEST(AccountRace, TheSessionCheckDecidesOnTheHeadOfA401) {
  struct Row {
    const char* name;
    Reply reply;
    std::optional<bool> outcome;
  };
  // Status and body disagree on purpose: the 401 says active and the 200 says inactive, so the
  // outcome shows which of them decided.
  const Row rows[] = {
      {"401 whose body stalls: revoked",
       Reply{.status = 401, .body = R"({"active":true})", .body_delay = 5s}, false},
      {"200 whose body stalls: no answer",
       Reply{.status = 200, .body = R"({"active":false})", .body_delay = 5s}, std::nullopt},
      {"401 whose body arrives: revoked", Reply{.status = 401, .body = "{}"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RaceRig rig;
    rig.sign_in(kAnn);
    rig.service.script("GET", "/v1/session/check", row.reply);
    // A bound well below the stall, so the body never comes in time.
    auth::AccountLink account{rig.auth->tokens_path(), rig.service.base_url(), rig.caller, 500ms};
    // The outer optional tells whether the task finished, the inner one is its answer: a finished
    // check without a verdict is a set outer holding an empty inner.
    std::optional<std::optional<bool>> outcome;
    rig.run([&]() -> Task<void> { outcome = co_await auth::check_session(account); });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, row.outcome);
  }
}

}  // namespace
}  // namespace quillor::testing
