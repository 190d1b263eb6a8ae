// The sync against the local account service on 127.0.0.1 over real HTTP(S): the session loop's
// passes in virtual time, the list version rules, conflict adoption and the request bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "account_service.hpp"
#include "auth/session_loop.hpp"
#include "auth/settings_sync.hpp"
#include "net/http_client.hpp"
#include "settings_host_fake.hpp"
#include "sync_rig.hpp"

// Replies name only the members that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillor::testing {
namespace {

using namespace std::chrono_literals;
using auth::Snippet;
using auth::Versioned;
using auth::WordlistEntry;
using Reply = AccountService::Reply;

// The same compact text serves as the service's stored copy and as a scripted 409 body, so a list
// looks alike on the wire whichever way it arrives. Cache files written by put_cache use the
// Pretty layout instead.
std::string envelope(const Versioned<Snippet>& v) {
  return auth::write_versioned(v, auth::JsonLayout::Compact);
}
std::string envelope(const Versioned<WordlistEntry>& v) {
  return auth::write_versioned(v, auth::JsonLayout::Compact);
}

// The loop's dependencies on the real HTTP client, sending inline from the test's thread, with
// the waits in virtual time.
struct ServiceRig {
  explicit ServiceRig(AccountService::Transport transport = AccountService::Transport::Http,
                      std::chrono::milliseconds sync_timeout = auth::SYNC_REQUEST_TIMEOUT)
      : service(transport, dir.path()),
        caller(auth::make_inline_caller(net::make_curl_http_client())),
        account{dir.path() / "tokens.json", service.base_url(), caller},
        link(std::make_shared<auth::SyncCaches>(dir.path() / "config", account.tokens_path),
             service.base_url(), caller, sync_timeout) {}
  ~ServiceRig() {
    task.abort();
    clock.run_until_idle();
  }

  SyncTempDir dir;
  AccountService service;
  boost::asio::io_context io;
  ManualClock clock{io};
  std::shared_ptr<auth::HttpCaller> caller;
  auth::AccountLink account;
  auth::SyncLink link;
  SettingsHostFake settings;
  int status_events = 0;
  auth::SessionLoopDeps deps{&clock,
                             &account,
                             &link,
                             &settings,
                             [this](const std::string&) {
                               std::error_code ec;
                               std::filesystem::remove(account.tokens_path, ec);
                               return true;
                             },
                             [this] { ++status_events; }};
  TaskHandle task;

  // A token the service knows.
  std::string sign_in() {
    const std::string token = service.issue_token("ann@clinic.se");
    EXPECT_TRUE(write_file_atomically(account.tokens_path,
                                      "{\"accessToken\":" + OrderedJson(token).dump() + "}", 0600)
                    .ok());
    return token;
  }
  void start_loop() {
    task = Spawner::spawn(io.get_executor(), [this] { return auth::run_session_loop(deps); });
    clock.run_until_idle();
  }
  void run(std::function<Task<void>()> make) { EXPECT_TRUE(run_until_idle(io, clock, make)); }
  template <class T>
  void put_cache(std::string_view kind, const Versioned<T>& list) {
    std::filesystem::create_directories(link.caches.config_dir());
    ASSERT_TRUE(write_file_atomically(auth::cache_path(link.caches.config_dir(), kind),
                                      auth::write_versioned(list, auth::JsonLayout::Pretty))
                    .ok());
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
};

// A 401 revokes whatever its body says, even with active true. With another status only the JSON
// boolean false revokes, and it does so under a 500 as well. The text "false", a missing member or
// a body that is not JSON keeps the session.
TEST(SyncAgainstService, SessionCheckRevokesOnlyOn401OrActiveFalse) {
  struct Row {
    const char* name;
    std::optional<Reply> check;  // none: the service's own answer for an issued token
    bool revoke_on_service;
    bool revoked;
  };
  const Row rows[] = {
      {"active session", std::nullopt, false, false},
      {"session revoked on the service", std::nullopt, true, true},
      {"401 with active true", Reply{.status = 401, .body = R"({"active":true})"}, false, true},
      {"401 without a body", Reply{.status = 401, .body = ""}, false, true},
      {"200 active false", Reply{.body = R"({"active":false})"}, false, true},
      {"500 active false", Reply{.status = 500, .body = R"({"active":false})"}, false, true},
      {"200 active as text", Reply{.body = R"({"active":"false"})"}, false, false},
      {"503 plain text", Reply{.status = 503, .body = "down", .content_type = "text/plain"}, false,
       false},
      {"200 empty object", Reply{.body = "{}"}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceRig rig;
    const auto token = rig.sign_in();
    // With nothing cached the first pass adopts version 2. That number later separates the
    // outcomes: a revoked session stays at 2, a kept one moves on to 3.
    rig.service.set_sync_copy("snippets",
                              envelope(Versioned<Snippet>{2, {{"ua", "utan anmärkning", ""}}}));
    if (row.check) rig.service.script("GET", "/v1/session/check", *row.check);
    rig.start_loop();
    // The first pass pulls the settings and both lists without a session check. The pass an
    // interval later does the check first and leaves the settings out.
    EXPECT_EQ(rig.paths(),
              (std::vector<std::string>{"GET /v1/sync/settings", "GET /v1/sync/snippets",
                                        "GET /v1/sync/wordlist"}));
    EXPECT_EQ(rig.link.caches.load<Snippet>("snippets").version, 2u);

    // The service's copy moves on; only a pass that keeps the session fetches it.
    rig.service.set_sync_copy("snippets", envelope(Versioned<Snippet>{3, {}}));
    if (row.revoke_on_service) rig.service.revoke(token);
    // Stops one second short of the interval, where the count must still be three. The next second
    // brings the check, which pins the moment it falls due.
    rig.clock.advance(auth::SESSION_CHECK_INTERVAL - 1s);
    EXPECT_EQ(rig.service.requests().size(), 3u);
    rig.clock.advance(1s);
    const auto after = rig.paths();
    // Fatal, because index 3 is read below and the kept case builds a range from begin() + 4.
    ASSERT_GE(after.size(), 4u);
    EXPECT_EQ(after[3], "GET /v1/session/check");
    EXPECT_EQ(rig.service.requests()[3].header("Authorization"), "Bearer " + token);
    if (row.revoked) {
      EXPECT_EQ(after.size(), 4u) << "no list sync after a revocation";
      EXPECT_FALSE(std::filesystem::exists(rig.account.tokens_path));
      EXPECT_EQ(rig.status_events, 1);
      // Signing out removes the token but leaves the cached list as it was.
      EXPECT_EQ(rig.link.caches.load<Snippet>("snippets").version, 2u);
      // Signed out: the next passes send nothing.
      rig.clock.advance(3 * auth::SESSION_CHECK_INTERVAL);
      EXPECT_EQ(rig.service.requests().size(), 4u);
    } else {
      // Skips the three requests of the first pass and the check, leaving what the second pass
      // sent after it.
      EXPECT_EQ(std::vector<std::string>(after.begin() + 4, after.end()),
                (std::vector<std::string>{"GET /v1/sync/snippets", "GET /v1/sync/wordlist"}));
      EXPECT_TRUE(std::filesystem::exists(rig.account.tokens_path));
      EXPECT_EQ(rig.status_events, 0);
      // Version 3 has no entries, yet it replaces the cached list of one entry: the version
      // decides, not the content.
      EXPECT_EQ(rig.link.caches.load<Snippet>("snippets"), (Versioned<Snippet>{3, {}}));
    }
  }
}

// Covers three ways of having no token: the loop and push_settings find no file at the path, and
// sync_lists is handed an empty optional. A missing token is no revocation either, so the status
// callback stays silent.
TEST(SyncAgainstService, NoRequestWithoutAToken) {
  ServiceRig rig;
  rig.service.set_sync_copy("snippets", envelope(Versioned<Snippet>{2, {}}));
  rig.start_loop();
  rig.clock.advance(4 * auth::SESSION_CHECK_INTERVAL);
  rig.run([&] { return auth::push_settings(rig.link, rig.account.tokens_path, rig.settings); });
  const std::optional<std::string> none;
  rig.run([&] { return auth::sync_lists(none, rig.link); });
  EXPECT_EQ(rig.paths(), std::vector<std::string>{});
  EXPECT_EQ(rig.status_events, 0);
}

TEST(SyncAgainstService, ATokenThatIsNoHeaderValueSendsNothing) {
  for (const std::string& token :
       std::vector<std::string>{"a\r\nX-Injected: 1", std::string("a\0b", 3), "a\x1b"}) {
    SCOPED_TRACE(OrderedJson(token).dump());
    ServiceRig rig;
    ASSERT_TRUE(write_file_atomically(rig.account.tokens_path,
                                      "{\"accessToken\":" + OrderedJson(token).dump() + "}", 0600)
                    .ok());
    rig.start_loop();
    rig.clock.advance(2 * auth::SESSION_CHECK_INTERVAL);
    EXPECT_EQ(rig.paths(), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::exists(rig.account.tokens_path)) << "no answer is no revocation";
  }
}

TEST(SyncAgainstService, ListVersionRules) {
  const Versioned<Snippet> local{5, {{"ua", "utan anmärkning", ""}, {"bt", "blodtryck", "vital"}}};
  struct Row {
    const char* name;
    Versioned<Snippet> local;
    std::optional<Versioned<Snippet>> remote;  // none: the service has no copy (404)
    std::optional<Reply> fetch;                // scripted GET answer
    std::optional<Reply> push;                 // scripted PUT answer
    bool pushed;
    Versioned<Snippet> cache_after;
  };
  const Versioned<Snippet> newer{8, {{"x", "från tjänsten", ""}}};
  const Row rows[] = {
      {"remote newer adopted whole", local, newer, {}, {}, false, newer},
      {"remote newer and empty adopted",
       local,
       Versioned<Snippet>{6, {}},
       {},
       {},
       false,
       Versioned<Snippet>{6, {}}},
      {"remote older: the local list pushed unchanged",
       local,
       Versioned<Snippet>{3, {}},
       {},
       {},
       true,
       local},
      {"remote older, local empty: untouched",
       Versioned<Snippet>{5, {}},
       Versioned<Snippet>{3, newer.data},
       {},
       {},
       false,
       Versioned<Snippet>{5, {}}},
      {"versions equal: untouched", local, Versioned<Snippet>{5, {}}, {}, {}, false, local},
      {"fetch fails with 500", local, newer, Reply{.status = 500, .body = "{}"}, {}, false, local},
      {"fetch answers no envelope",
       local,
       newer,
       Reply{.body = R"({"items":1})"},
       {},
       false,
       local},
      {"push answered 409: the service's copy adopted",
       local,
       Versioned<Snippet>{3, {}},
       {},
       Reply{.status = 409, .body = envelope(newer)},
       true,
       newer},
      {"push answered 409 without an envelope: the local list kept",
       local,
       Versioned<Snippet>{3, {}},
       {},
       Reply{.status = 409, .body = "conflict"},
       true,
       local},
  };
  const Versioned<WordlistEntry> words{4, {{"Waran", 1.0}, {"Metoprolol", 2.5}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceRig rig(AccountService::Transport::Https);
    setenv("SSL_CERT_FILE", rig.service.ca_file().c_str(), 1);
    const std::optional<std::string> token = rig.sign_in();
    rig.put_cache("snippets", row.local);
    if (row.remote) rig.service.set_sync_copy("snippets", envelope(*row.remote));
    rig.service.set_sync_copy("wordlist", envelope(words));
    if (row.fetch) rig.service.script("GET", "/v1/sync/snippets", *row.fetch);
    if (row.push) rig.service.script("PUT", "/v1/sync/snippets", *row.push);
    rig.run([&] { return auth::sync_lists(token, rig.link); });
    unsetenv("SSL_CERT_FILE");

    EXPECT_EQ(rig.link.caches.load<Snippet>("snippets"), row.cache_after);
    EXPECT_EQ(rig.link.caches.load<WordlistEntry>("wordlist"), words)
        << "the word list is synced whatever became of the snippets";
    const auto puts = [&] {
      std::vector<AccountService::Request> out;
      for (const auto& r : rig.service.requests_to("/v1/sync/snippets"))
        if (r.method == "PUT") out.push_back(r);
      return out;
    }();
    ASSERT_EQ(puts.size(), row.pushed ? 1u : 0u);
    if (row.pushed) {
      auto sent = auth::read_versioned<Snippet>(puts[0].body);
      ASSERT_TRUE(sent.ok());
      EXPECT_EQ(*sent, row.local) << "pushed with its own version, unchanged";
      EXPECT_EQ(puts[0].header("Authorization"), "Bearer " + *token);
    }
  }
}

TEST(SyncAgainstService, AFetchSlowerThanTheBoundSkipsOnlyThatKind) {
  ServiceRig rig(AccountService::Transport::Http, 300ms);
  const std::optional<std::string> token = rig.sign_in();
  const Versioned<Snippet> local{1, {{"ua", "utan anmärkning", ""}}};
  rig.put_cache("snippets", local);
  const Versioned<WordlistEntry> words{4, {{"Waran", 1.0}}};
  rig.service.set_sync_copy("wordlist", envelope(words));
  rig.service.script("GET", "/v1/sync/snippets",
                     Reply{.body = envelope(Versioned<Snippet>{9, {}}), .delay = 3s});
  rig.run([&] { return auth::sync_lists(token, rig.link); });
  EXPECT_EQ(rig.link.caches.load<Snippet>("snippets"), local);
  EXPECT_EQ(rig.link.caches.load<WordlistEntry>("wordlist"), words);
  EXPECT_EQ(rig.service.requests_to("/v1/sync/snippets").size(), 1u) << "no push after no answer";
}

TEST(SyncAgainstService, ASettingsConflictIsAdoptedByTheNextPull) {
  ServiceRig rig;
  rig.sign_in();
  rig.service.set_sync_copy("settings", R"({"version":7,"data":[{"mode":"toggle"}]})");
  // Makes sure the starting mode differs from the service's; otherwise the last checks could pass
  // without anything being adopted.
  ASSERT_NE(rig.settings.record().mode, DictationMode::toggle);
  // The service already holds version 7 and answers the push with a conflict. The push stores that
  // copy in the cache, and the pull below brings it into the settings record.
  rig.run([&] { return auth::push_settings(rig.link, rig.account.tokens_path, rig.settings); });
  const auto puts = rig.service.requests_to("/v1/sync/settings");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].method, "PUT");
  EXPECT_EQ(rig.link.caches.load<auth::SettingsElement>("settings").version, 7u)
      << "the conflict copy is cached";

  rig.run([&] { return auth::pull_settings(rig.link, rig.account.tokens_path, rig.settings); });
  EXPECT_EQ(rig.settings.record().mode, DictationMode::toggle);
  // Counted over the push and the pull together: adopting the copy raises one event.
  EXPECT_EQ(rig.settings.events.size(), 1u);
}

}  // namespace
}  // namespace quillor::testing
