/*
 * Drives fetch_remote and push_remote against a scripted HTTP client and checks both what they
 * send and what they make of each answer. A fetch gives a list or nothing, while a push gives back
 * the list that now holds: the caller's own, or the service's copy after a conflict, which is then
 * also written to the cache. The first three tests run on virtual time through SyncRig, whose
 * caller delays each request by a second. The last one uses a real Runtime and real threads,
 * because it compares thread ids.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "auth/sync_transport.hpp"
#include "injection/log_capture.hpp"
#include "sync_rig.hpp"

namespace quillor::testing {
namespace {

using auth::Snippet;
using auth::Versioned;
using auth::WordlistEntry;
using fakes::HttpClientFake;

// Version 7 is higher than the version 2 the service answers with below, so a push that returns
// version 2 shows that the service's copy won although it is older.
const Versioned<Snippet> kMine{7, {{"ua", "utan anmärkning", ""}}};

TEST(SyncTransport, RequestsCarryTheKindTheTokenAndTheSyncTimeOut) {
  SyncRig rig;
  rig.http->set_handler([](const net::HttpRequest&) -> Result<net::HttpResponse> {
    return HttpClientFake::answer(204, "");
  });
  const std::string tok = "tok", empty, t = "t";
  // A default list has version 0 and no entries, and pushing it still sends a full body, as the
  // third request shows.
  const Versioned<WordlistEntry> nothing;
  (void)rig.run([&] { return auth::fetch_remote<WordlistEntry>(rig.link, "wordlist", tok); });
  (void)rig.run([&] { return auth::push_remote<Snippet>(rig.link, "snippets", empty, kMine); });
  (void)rig.run([&] { return auth::push_remote<WordlistEntry>(rig.link, "settings", t, nothing); });
  // Each run ends before the next begins, so the requests are recorded in call order and can be
  // checked by index.
  const auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 3u);

  EXPECT_EQ(requests[0].method, net::HttpMethod::Get);
  EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/v1/sync/wordlist");
  EXPECT_EQ(requests[0].headers,
            (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer tok"}}));
  EXPECT_FALSE(requests[0].body.has_value());
  EXPECT_EQ(requests[0].timeout, std::chrono::milliseconds(3000));

  EXPECT_EQ(requests[1].method, net::HttpMethod::Put);
  EXPECT_EQ(requests[1].url, "http://127.0.0.1:9/v1/sync/snippets");
  EXPECT_EQ(requests[1].headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Authorization", "Bearer "}, {"Content-Type", "application/json"}}))
      << "the empty token is a token";
  EXPECT_EQ(requests[1].body,
            R"({"version":7,"data":[{"trigger":"ua","expansion":"utan anmärkning","label":""}]})");
  EXPECT_EQ(requests[1].timeout, std::chrono::milliseconds(3000));

  // The kind alone picks the path and the element type only shapes the body, so a WordlistEntry
  // list can go to the settings address.
  EXPECT_EQ(requests[2].url, "http://127.0.0.1:9/v1/sync/settings");
  EXPECT_EQ(requests[2].body, R"({"version":0,"data":[]})");
}

TEST(SyncTransport, OutcomesOfFetchAndPush) {
  // One answer serves both calls of a row. A 409 therefore means nothing to the fetch, while the
  // push takes the envelope in it.
  struct Row {
    const char* name;
    Result<net::HttpResponse> answer;
    std::optional<Versioned<Snippet>> fetched;
    Versioned<Snippet> pushed;  // what the push answers
    bool cached;                // the push stored the service's copy
  };
  const Versioned<Snippet> theirs{2, {{"x", "y", "z"}}};
  // The entries stand under "items" as bare arrays and an unknown member follows. Reading this
  // must give the same value as theirs, so "x", "y", "z" become trigger, expansion and label.
  const char* theirs_text = R"({"version":2,"items":[["x","y","z"]],"more":1})";
  const Row rows[] = {
      {"200 with an envelope using items", HttpClientFake::answer(200, theirs_text), theirs, kMine,
       false},
      {"200 with {}", HttpClientFake::answer(200, "{}"), Versioned<Snippet>{}, kMine, false},
      {"409 with an object of other members: an empty envelope",
       HttpClientFake::answer(409, R"({"error":"conflict"})"), std::nullopt, Versioned<Snippet>{},
       true},
      {"201 with an envelope", HttpClientFake::answer(201, theirs_text), theirs, kMine, false},
      {"204 without a body", HttpClientFake::answer(204, ""), std::nullopt, kMine, false},
      {"200 with text", HttpClientFake::answer(200, "ok"), std::nullopt, kMine, false},
      {"409 with an older copy", HttpClientFake::answer(409, theirs_text), std::nullopt, theirs,
       true},
      {"409 without an envelope", HttpClientFake::answer(409, "conflict"), std::nullopt, kMine,
       false},
      {"401 with an envelope", HttpClientFake::answer(401, theirs_text), std::nullopt, kMine,
       false},
      {"404", HttpClientFake::answer(404, theirs_text), std::nullopt, kMine, false},
      {"500", HttpClientFake::answer(500, theirs_text), std::nullopt, kMine, false},
      {"no answer within the time-out", Err("operation timed out"), std::nullopt, kMine, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that a cache file stored by one conflict can't pass for the
    // result of the next row.
    SyncRig rig;
    LogCapture logs;
    rig.http->set_handler(
        [&row](const net::HttpRequest&) -> Result<net::HttpResponse> { return row.answer; });
    const std::string token = "t";
    // The rig's caches name their account by the token file, so the file holds the same token that
    // the push sends.
    rig.sign_in(token);
    auto fetched =
        rig.run([&] { return auth::fetch_remote<Snippet>(rig.link, "snippets", token); });
    // The outer optional tells whether the task finished, the inner one whether the fetch got a
    // list.
    ASSERT_TRUE(fetched);
    EXPECT_EQ(*fetched, row.fetched);
    auto pushed =
        rig.run([&] { return auth::push_remote<Snippet>(rig.link, "snippets", token, kMine); });
    ASSERT_TRUE(pushed);
    EXPECT_EQ(*pushed, row.pushed);
    // Checked after both calls, so a fetch that wrote the cache would fail the 200 rows too.
    EXPECT_EQ(rig.cache_text("snippets").has_value(), row.cached);
    if (row.cached) {
      EXPECT_EQ(rig.link.caches.load<Snippet>("snippets"), row.pushed);
    }
    // Even a 500 or a time-out leaves no log line from this layer.
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST(SyncTransport, TokensThatAreNoHeaderValueSendNothing) {
  struct Row {
    const char* name;
    std::string token;
    bool sent;
  };
  // The NUL row passes its length of 3, since a string built from the bare literal would end after
  // "a".
  const Row rows[] = {
      {"carriage return", "a\rX-Injected: 1", false},
      {"line feed", "a\nb", false},
      {"NUL", std::string("a\0b", 3), false},
      {"escape", "a\x1b", false},
      {"delete", "a\x7f", false},
      {"a tab belongs to header values", "a\tb", true},
      {"non-ASCII bytes are allowed", "åäö", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncRig rig;
    // A conflict with an envelope would make a push return version 1 with no entries. Getting
    // kMine back for a refused token thus shows that no answer was used.
    rig.http->set_handler([](const net::HttpRequest&) -> Result<net::HttpResponse> {
      return HttpClientFake::answer(409, R"({"version":1})");
    });
    auto fetched =
        rig.run([&] { return auth::fetch_remote<Snippet>(rig.link, "snippets", row.token); });
    auto pushed =
        rig.run([&] { return auth::push_remote<Snippet>(rig.link, "snippets", row.token, kMine); });
    // Two requests are the fetch and the push. A refused token must stop both before the client is
    // reached.
    EXPECT_EQ(rig.http->requests().size(), row.sent ? 2u : 0u);
    if (!row.sent) {
      EXPECT_EQ(*fetched, std::nullopt);
      EXPECT_EQ(*pushed, kMine);
    }
  }
}

}  // namespace
}  // namespace quillor::testing

namespace quillor::testing {
namespace {

TEST(HttpCaller, BlockingPoolCallerKeepsTheNetworkOffTheWorkers) {
  Runtime rt(1, 1);
  auto http = std::make_shared<fakes::HttpClientFake>();
  // A promise can be set only once, so the handler counts on exactly one request.
  std::promise<std::thread::id> sender;
  http->set_handler([&sender](const net::HttpRequest&) -> Result<net::HttpResponse> {
    sender.set_value(std::this_thread::get_id());
    return fakes::HttpClientFake::answer(200, R"({"version":4})");
  });
  auth::SyncLink link("/nonexistent", "http://127.0.0.1:9",
                      auth::make_blocking_pool_caller(rt, http));
  std::promise<std::pair<std::thread::id, std::optional<Versioned<Snippet>>>> done;
  const std::string token = "t";
  rt.spawn([&]() -> Task<void> {
    auto fetched = co_await auth::fetch_remote<Snippet>(link, "snippets", token);
    // The id is read after the co_await, so it names the thread on which the task resumed, to be
    // compared with the one that ran the handler.
    done.set_value({std::this_thread::get_id(), std::move(fetched)});
  });
  auto finished = done.get_future();
  // The wait is in real time and bounded, so a task that never resumes fails the test instead of
  // hanging it.
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [worker, fetched] = finished.get();
  EXPECT_EQ(fetched, (Versioned<Snippet>{4, {}}));
  EXPECT_NE(sender.get_future().get(), worker) << "the request ran on the blocking pool";
  rt.shutdown();
}

}  // namespace
}  // namespace quillor::testing
