#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "auth/session_loop.hpp"
#include "injection/log_capture.hpp"
#include "settings_host_fake.hpp"
#include "sync_rig.hpp"

namespace quillor::testing {
namespace {

using namespace std::chrono_literals;
using auth::Snippet;
using auth::Versioned;
using auth::WordlistEntry;
using fakes::HttpClientFake;

// The loop over the rig: the account link shares the fake client and its one-second answers.
struct LoopRig : SyncRig {
  auth::AccountLink account{tokens_path, "http://127.0.0.1:9/base",
                            std::make_shared<DelayedCaller>(clock, http, 1s)};
  SettingsHostFake settings;
  int status_events = 0;
  auth::SessionLoopDeps deps{&clock,
                             &account,
                             &link,
                             &settings,
                             [this](const std::string&) {
                               std::error_code ec;
                               std::filesystem::remove(tokens_path, ec);
                               std::filesystem::remove(dir.path() / "auth.json", ec);
                               return true;
                             },
                             [this] { ++status_events; }};
  TaskHandle task;

  void start() {
    task = Spawner::spawn(io.get_executor(), [this] { return auth::run_session_loop(deps); });
    clock.run_until_idle();
  }
  // Stops the loop while the members it points to still exist. The body of a destructor runs
  // before members are destroyed, and draining the clock afterwards lets the aborted task finish
  // unwinding against live objects.
  ~LoopRig() {
    task.abort();
    clock.run_until_idle();
  }
  // Returns the URLs from index first onwards, so a test can look at one pass and ignore the
  // earlier ones. An index past the end gives an empty list, which the revoked rows rely on when
  // they expect nothing after request 3.
  std::vector<std::string> urls_from(std::size_t first) const {
    std::vector<std::string> out;
    const auto requests = http->requests();
    for (std::size_t i = first; i < requests.size(); ++i) out.push_back(requests[i].url);
    return out;
  }
};

// The two links record into the same fake client, and their different bases let an expected URL
// prove which link sent the request.
const std::string kBase = "http://127.0.0.1:9/base";  // the account link's
const std::string kSyncBase = "http://127.0.0.1:9";   // the sync link's

// A revocation needs status 401, whatever the body says, or a JSON object whose member active is
// the boolean false, whatever the status. Anything less exact leaves the user signed in: text,
// null, 0, another spelling of the key, or no answer at all. An outage therefore cannot log a
// device out.
TEST(SessionLoop, RevokesOnlyOn401OrActiveFalse) {
  struct Row {
    const char* name;
    Result<net::HttpResponse> answer;
    bool revoked;
  };
  const Row rows[] = {
      {"401 with active true", HttpClientFake::answer(401, R"({"active":true})"), true},
      {"401 without a body", HttpClientFake::answer(401, ""), true},
      {"200 active false", HttpClientFake::answer(200, R"({"active":false})"), true},
      {"403 active false", HttpClientFake::answer(403, R"({"active":false,"x":1})"), true},
      {"500 active false", HttpClientFake::answer(500, R"({"active":false})"), true},
      {"200 active true", HttpClientFake::answer(200, R"({"active":true})"), false},
      {"200 empty object", HttpClientFake::answer(200, "{}"), false},
      {"200 active as text", HttpClientFake::answer(200, R"({"active":"false"})"), false},
      {"200 active null", HttpClientFake::answer(200, R"({"active":null})"), false},
      {"200 active 0", HttpClientFake::answer(200, R"({"active":0})"), false},
      {"member name differs in case", HttpClientFake::answer(200, R"({"Active":false})"), false},
      {"200 array", HttpClientFake::answer(200, "[false]"), false},
      {"200 empty body", HttpClientFake::answer(200, ""), false},
      {"200 plain text", HttpClientFake::answer(200, "inactive"), false},
      {"403 without JSON", HttpClientFake::answer(403, "forbidden"), false},
      {"500 without a body", HttpClientFake::answer(500, ""), false},
      {"no answer", Err("operation timed out"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LoopRig rig;
    rig.sign_in();
    LogCapture logs;
    // The session check gets the answer under test and all else gets 404. A failed list fetch
    // causes no push, so a list sync stays at two requests and the indexes below hold for each
    // row.
    rig.http->set_handler([&row](const net::HttpRequest& r) -> Result<net::HttpResponse> {
      if (r.url.ends_with("/v1/session/check")) return row.answer;
      return HttpClientFake::answer(404, "");
    });
    rig.start();
    rig.clock.advance(3s);
    EXPECT_EQ(rig.urls_from(0), (std::vector<std::string>{kSyncBase + "/v1/sync/settings",
                                                          kSyncBase + "/v1/sync/snippets",
                                                          kSyncBase + "/v1/sync/wordlist"}));
    // The pull and the two lists took 3 s, and the pause counts from there. This stops one second
    // short of its end, at 302 s on the clock.
    rig.clock.advance(300s - 1s);
    EXPECT_EQ(rig.http->requests().size(), 3u) << "the check waits 300 s after the first sync";
    // The pause ends at 303 s and the check goes out, but its answer, and with it the record,
    // comes at 304 s. The next 3 s cover that answer and, where the session stands, the lists at
    // 305 s and 306 s.
    rig.clock.advance(1s);
    rig.clock.advance(3s);
    const auto requests = rig.http->requests();
    // Has to stop the test on failure, since the lines below index request 3.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[3].url, kBase + "/v1/session/check");
    EXPECT_EQ(requests[3].method, net::HttpMethod::Get);
    EXPECT_EQ(header(requests[3], "Authorization"), "Bearer tok");
    EXPECT_EQ(requests[3].timeout, 10000ms);
    if (row.revoked) {
      EXPECT_EQ(rig.urls_from(4), std::vector<std::string>{}) << "no list sync in this pass";
      EXPECT_FALSE(std::filesystem::exists(rig.tokens_path));
      EXPECT_EQ(rig.status_events, 1);
      EXPECT_EQ(log_texts(logs.lines()),
                std::vector<std::string>{"INFO quillor_dictate_desktop: device "
                                         "session revoked remotely — logging out\n"});
    } else {
      // The settings URL is missing here on purpose: the pull belongs to the start of the loop,
      // and later passes consist of the check and the two lists.
      EXPECT_EQ(rig.urls_from(4), (std::vector<std::string>{kSyncBase + "/v1/sync/snippets",
                                                            kSyncBase + "/v1/sync/wordlist"}));
      EXPECT_TRUE(std::filesystem::exists(rig.tokens_path));
      EXPECT_EQ(rig.status_events, 0);
      EXPECT_TRUE(logs.lines().empty());
    }
  }
}

TEST(SessionLoop, NoRequestWithoutATokenAndTheNextTokenIsSeenInTheNextPass) {
  LoopRig rig;
  rig.http->set_handler([](const net::HttpRequest& r) -> Result<net::HttpResponse> {
    if (r.url.ends_with("/v1/session/check")) return HttpClientFake::answer(401, "");
    return HttpClientFake::answer(404, "");
  });
  rig.start();
  // Without a token a pass takes no time, so passes fall at 0, 300, 600 and 900 s. The sign-in at
  // 1000 s is noticed by the pass at 1200 s, which the next 300 s reach.
  rig.clock.advance(1000s);
  EXPECT_TRUE(rig.http->requests().empty());
  EXPECT_EQ(rig.settings.events.size(), 0u);

  rig.sign_in("");  // the empty token is a token
  rig.clock.advance(300s);
  const auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 1u) << "a revocation skips the lists";
  EXPECT_EQ(header(requests[0], "Authorization"), "Bearer ");
  EXPECT_EQ(rig.status_events, 1);

  // The loop goes on, sending nothing until the next sign-in.
  rig.clock.advance(900s);
  EXPECT_EQ(rig.http->requests().size(), 1u);
  EXPECT_EQ(rig.status_events, 1);
  EXPECT_EQ(rig.settings.events.size(), 0u) << "the settings pull is not repeated";
}

TEST(SessionLoop, PullsTheSettingsFirst) {
  LoopRig rig;
  rig.sign_in();
  rig.http->set_handler([](const net::HttpRequest& r) -> Result<net::HttpResponse> {
    if (r.url.ends_with("/v1/sync/settings")) {
      return HttpClientFake::answer(200, R"({"version":3,"data":[{"mode":"toggle"}]})");
    }
    return HttpClientFake::answer(404, "");
  });
  rig.start();
  // Two seconds hold two answers, the pull at 1 s and the snippets at 2 s. The word list would be
  // recorded at 3 s and so is not expected yet.
  rig.clock.advance(2s);
  EXPECT_EQ(rig.settings.record().mode, DictationMode::toggle);
  EXPECT_EQ(rig.settings.events.size(), 1u);
  EXPECT_EQ(rig.urls_from(1), std::vector<std::string>{kSyncBase + "/v1/sync/snippets"})
      << "the lists follow the pull";
}

TEST(SessionLoop, ThePauseBetweenPassesCanBeShortenedForTestRuns) {
  struct Row {
    const char* name;
    const char* value;  // nullptr: unset
    std::chrono::seconds pause;
  };
  // Accepted values are plain decimal digits from 1 to 300; anything else falls back to 300 s
  // instead of being clamped or partly read. So "5s" does not become 5, and the 23-digit number
  // must not overflow into the valid range.
  const Row rows[] = {
      {"unset", nullptr, 300s},
      {"one second", "1", 1s},
      {"the largest", "300", 300s},
      {"leading zeros", "007", 7s},
      {"zero", "0", 300s},
      {"above the largest", "301", 300s},
      {"far above, many digits", "99999999999999999999999", 300s},
      {"empty", "", 300s},
      {"a sign", "+5", 300s},
      {"negative", "-5", 300s},
      {"a fraction", "1.5", 300s},
      {"blank around", " 5", 300s},
      {"a unit", "5s", 300s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(auth::session_pass_interval(row.value), row.pause);
  }

  // The loop sleeps what it is given, from the end of one pass to the next check.
  LoopRig rig;
  rig.sign_in();
  rig.deps.interval = 2s;
  rig.http->set_handler([](const net::HttpRequest& r) -> Result<net::HttpResponse> {
    if (r.url.ends_with("/v1/session/check"))
      return HttpClientFake::answer(200, R"({"active":true})");
    return HttpClientFake::answer(404, "");
  });
  rig.start();
  // Each answer takes a second; a request is recorded when it is answered.
  rig.clock.advance(3s);  // the pull and the first list sync
  ASSERT_EQ(rig.http->requests().size(), 3u);
  // The pause of 2 s and the answer time of 1 s put the check exactly 3 s after the last list.
  // Stopping 1 ms earlier and then adding it pins that moment from both sides.
  rig.clock.advance(2s + 1s - 1ms);
  EXPECT_EQ(rig.http->requests().size(), 3u);
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.urls_from(3), std::vector<std::string>{kBase + "/v1/session/check"});
  rig.clock.advance(2s + 2s + 1s);  // the lists, the next pause, the next check
  EXPECT_EQ(rig.urls_from(4), (std::vector<std::string>{kSyncBase + "/v1/sync/snippets",
                                                        kSyncBase + "/v1/sync/wordlist",
                                                        kBase + "/v1/session/check"}));
}

TEST(SyncLists, VersionRulesPerKind) {
  const Versioned<Snippet> three{5, {{"a", "1", ""}, {"b", "2", ""}, {"c", "3", ""}}};
  struct Row {
    const char* name;
    Versioned<Snippet> local;
    Result<net::HttpResponse> fetched;
    Result<net::HttpResponse> pushed;           // the answer to a push, when one is made
    std::optional<std::uint64_t> push_version;  // none: no push
    Versioned<Snippet> cache_after;
  };
  const auto env = [](const Versioned<Snippet>& v, long status = 200) -> Result<net::HttpResponse> {
    return HttpClientFake::answer(status, auth::write_versioned(v, auth::JsonLayout::Compact));
  };
  const Row rows[] = {
      {"remote newer with an empty list is adopted",
       {3, {{"x", "y", ""}}},
       env({5, {}}),
       HttpClientFake::answer(200, ""),
       std::nullopt,
       {5, {}}},
      {"remote older: the local list pushed unchanged", three, env({3, {}}),
       HttpClientFake::answer(200, ""), 5, three},
      {"remote older, local empty: nothing",
       {5, {}},
       env({3, {{"x", "y", ""}}}),
       HttpClientFake::answer(200, ""),
       std::nullopt,
       {5, {}}},
      {"versions equal: nothing",
       {4, {{"x", "y", ""}}},
       env({4, {}}),
       HttpClientFake::answer(200, ""),
       std::nullopt,
       {4, {{"x", "y", ""}}}},
      {"push answered 409: the service's copy",
       three,
       env({3, {}}),
       env({9, {{"svc", "s", ""}}}, 409),
       5,
       {9, {{"svc", "s", ""}}}},
      {"fetch fails: nothing", three, HttpClientFake::answer(500, ""),
       HttpClientFake::answer(200, ""), std::nullopt, three},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncRig rig;
    rig.sign_in("tok");
    rig.put_cache("snippets", row.local);
    rig.http->set_handler([&row](const net::HttpRequest& r) -> Result<net::HttpResponse> {
      if (r.url.ends_with("/v1/sync/wordlist")) {
        return HttpClientFake::answer(200, R"({"version":2,"data":[{"term":"Waran"}]})");
      }
      return r.method == net::HttpMethod::Get ? row.fetched : row.pushed;
    });
    const std::optional<std::string> token = "tok";
    ASSERT_TRUE(rig.run_void([&] { return auth::sync_lists(token, rig.link); }));
    EXPECT_EQ(rig.link.caches.load<Snippet>("snippets"), row.cache_after);
    EXPECT_EQ(rig.link.caches.load<WordlistEntry>("wordlist"),
              (Versioned<WordlistEntry>{2, {{"Waran", 1.0}}}))
        << "the word list follows whatever the snippets did";
    const auto requests = rig.http->requests();
    ASSERT_EQ(requests.size(), row.push_version ? 3u : 2u);
    for (const auto& r : requests) EXPECT_EQ(r.timeout, 3000ms);
    if (row.push_version) {
      EXPECT_EQ(requests[1].method, net::HttpMethod::Put);
      auto sent = auth::read_versioned<Snippet>(*requests[1].body);
      ASSERT_TRUE(sent.ok());
      EXPECT_EQ(*sent, (Versioned<Snippet>{*row.push_version, row.local.data}));
    }
    EXPECT_EQ(requests.back().url, "http://127.0.0.1:9/v1/sync/wordlist");
  }
  SyncRig rig;
  const std::optional<std::string> none;
  ASSERT_TRUE(rig.run_void([&] { return auth::sync_lists(none, rig.link); }));
  EXPECT_TRUE(rig.http->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(rig.config_dir));
}

}  // namespace
}  // namespace quillor::testing
