/*
 * Checks how snippet and word lists move between the local cache and the service, with a scripted
 * HTTP client and a virtual clock. Reading a list asks the service and takes its copy only if the
 * version is higher; writing a list stores it under the next version and then sends it. When
 * signed out, both work on the cache alone. The last test covers the JSON commands above these
 * functions, which accept loose input and answer with the bare list in one fixed form.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "auth/lists.hpp"
#include "injection/log_capture.hpp"
#include "settings/settings.hpp"
#include "sync_rig.hpp"

namespace quillor::testing {
namespace {

using auth::Snippet;
using auth::Versioned;
using auth::WordlistEntry;
using fakes::HttpClientFake;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Wraps a list as the body of an answer with any status, since the service's copy can arrive with
// a 200 as well as with a 409.
Result<net::HttpResponse> envelope_answer(long status, const Versioned<WordlistEntry>& list) {
  return HttpClientFake::answer(status, auth::write_versioned(list, auth::JsonLayout::Compact));
}

// The version alone decides, and it must be strictly higher. With 3 in the cache, an answer of 5
// is adopted, and so is 4 with an empty list, but 3 with other entries and 1 leave the cache as it
// was.
TEST(GetList, CacheAgainstTheServiceCopy) {
  const Versioned<WordlistEntry> cached{3, {{"Waran", 1.0}}};
  struct Row {
    const char* name;
    bool signed_in;
    std::optional<Versioned<WordlistEntry>> cache;  // none: no cache file
    // An Err stands for a request that got no answer at all, as opposed to an answer with a
    // failing status such as 500. Both must end with the cached list.
    Result<net::HttpResponse> answer;
    std::vector<WordlistEntry> answered;
    Versioned<WordlistEntry> cache_after;
  };
  const Row rows[] = {
      {"signed out: the cache, nothing sent", false, cached,
       envelope_answer(200, {9, {{"x", 1.0}}}), cached.data, cached},
      {"service newer: adopted and cached",
       true,
       cached,
       envelope_answer(200, {5, {{"x", 2.0}}}),
       {{"x", 2.0}},
       {5, {{"x", 2.0}}}},
      {"service newer with an empty list",
       true,
       cached,
       envelope_answer(200, {4, {}}),
       {},
       {4, {}}},
      {"equal versions, other list: the cache", true, cached,
       envelope_answer(200, {3, {{"x", 1.0}}}), cached.data, cached},
      {"service behind: the cache, no push", true, cached, envelope_answer(200, {1, {}}),
       cached.data, cached},
      {"service fails: the cache", true, cached, HttpClientFake::answer(500, ""), cached.data,
       cached},
      {"no answer: the cache", true, cached, Err("timed out"), cached.data, cached},
      {"no cache, service above 0",
       true,
       std::nullopt,
       envelope_answer(200, {1, {{"y", 1.0}}}),
       {{"y", 1.0}},
       {1, {{"y", 1.0}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncRig rig;
    if (row.signed_in) rig.sign_in();
    if (row.cache) rig.put_cache("wordlist", *row.cache);
    rig.http->set_handler([&row](const net::HttpRequest&) { return row.answer; });
    auto answered = rig.run(
        [&] { return auth::get_list<WordlistEntry>(rig.link, rig.tokens_path, "wordlist"); });
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, row.answered);
    EXPECT_EQ(rig.link.caches.load<WordlistEntry>("wordlist"), row.cache_after);
    const auto requests = rig.http->requests();
    // Exactly one request when signed in: even if the service is behind, reading does not follow
    // up with a push.
    ASSERT_EQ(requests.size(), row.signed_in ? 1u : 0u);
    if (row.signed_in) {
      EXPECT_EQ(requests[0].method, net::HttpMethod::Get);
    }
  }
}

// The next version is the cached one plus one, so 4 becomes 5 and a missing cache gives 1. A 409
// that carries the service's list replaces both list and version, here with 9, while a 409 without
// one leaves the stored 5 in place. The largest version stays as it is, because adding one would
// wrap round to 0 and make the newest list look the oldest.
TEST(PutList, StoresTheNextVersionFirstAndPushesIt) {
  // A repeated term, a zero weight, and an empty term with a negative weight: none of them may be
  // merged, dropped or corrected on the way.
  const std::vector<WordlistEntry> given{{"Waran", 1.0}, {"Waran", 0.0}, {"", -2.0}};
  struct Row {
    const char* name;
    bool signed_in;
    std::optional<std::uint64_t> cached_version;  // none: no cache file
    Result<net::HttpResponse> answer;
    // The signed-out row has 0 here as a filler; the loop moves on before it is compared.
    std::uint64_t sent_version;
    std::vector<WordlistEntry> answered;
    Versioned<WordlistEntry> cache_after;
  };
  const Row rows[] = {
      {"signed out", false, 4, HttpClientFake::answer(200, ""), 0, given, {5, given}},
      {"accepted", true, 4, HttpClientFake::answer(200, ""), 5, given, {5, given}},
      {"refused with 500", true, 4, HttpClientFake::answer(500, ""), 5, given, {5, given}},
      {"no answer", true, 4, Err("timed out"), 5, given, {5, given}},
      {"cache lost: version 1",
       true,
       std::nullopt,
       HttpClientFake::answer(204, ""),
       1,
       given,
       {1, given}},
      {"conflict with the service's copy",
       true,
       4,
       envelope_answer(409, {9, {{"svc", 1.0}}}),
       5,
       {{"svc", 1.0}},
       {9, {{"svc", 1.0}}}},
      {"conflict without an envelope",
       true,
       4,
       HttpClientFake::answer(409, "busy"),
       5,
       given,
       {5, given}},
      {"largest version stays the largest",
       true,
       kMax,
       HttpClientFake::answer(200, ""),
       kMax,
       given,
       {kMax, given}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncRig rig;
    if (row.signed_in) rig.sign_in();
    if (row.cached_version) {
      // The old entry differs from the given list, so a put that failed to store would show.
      rig.put_cache("wordlist", Versioned<WordlistEntry>{*row.cached_version, {{"old", 1.0}}});
    }
    std::optional<std::string> cache_when_sent;
    rig.http->set_handler([&](const net::HttpRequest&) {
      // Takes a copy of the cache file at the moment the request arrives. Looking only afterwards
      // could not tell storing before the request from storing after it.
      cache_when_sent = rig.cache_text("wordlist");
      return row.answer;
    });
    auto answered = rig.run([&] {
      return auth::put_list<WordlistEntry>(rig.link, rig.tokens_path, "wordlist", given);
    });
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, row.answered);
    EXPECT_EQ(rig.link.caches.load<WordlistEntry>("wordlist"), row.cache_after);
    const auto requests = rig.http->requests();
    ASSERT_EQ(requests.size(), row.signed_in ? 1u : 0u);
    if (!row.signed_in) continue;
    EXPECT_EQ(requests[0].method, net::HttpMethod::Put);
    // Read as an unsigned 64-bit number so that the largest version is compared without loss.
    EXPECT_EQ(body_json(requests[0]).at("version").get<std::uint64_t>(), row.sent_version);
    EXPECT_EQ(auth::read_versioned<WordlistEntry>(*requests[0].body)->data, given)
        << "sent unchanged and in order";
    // In the conflict row too this is version 5 with the given list; the service's version 9
    // replaces it only once the answer is in.
    EXPECT_EQ(cache_when_sent,
              auth::write_versioned(Versioned<WordlistEntry>{row.sent_version, given},
                                    auth::JsonLayout::Pretty))
        << "stored before the request";
  }
}

// Both puts start from an empty cache. Each must take its version after the other has finished, or
// the two lists could be sent under the same number.
TEST(PutList, OverlappingPutsOfOneKindSendSuccessiveVersions) {
  SyncRig rig;
  rig.sign_in();
  rig.http->set_handler([](const net::HttpRequest&) { return HttpClientFake::answer(200, ""); });
  const std::vector<Snippet> first{{"a", "1", ""}}, second{{"b", "2", ""}};
  // Each optional stays empty until its put has returned, which makes them the markers for what is
  // done at a given time.
  std::optional<std::vector<Snippet>> one, two;
  Spawner::spawn(rig.io.get_executor(), [&]() -> Task<void> {
    one = co_await auth::put_list<Snippet>(rig.link, rig.tokens_path, "snippets", first);
  });
  Spawner::spawn(rig.io.get_executor(), [&]() -> Task<void> {
    two = co_await auth::put_list<Snippet>(rig.link, rig.tokens_path, "snippets", second);
  });
  rig.clock.run_until_idle();
  // Each request takes a second of virtual time: the second put waits for the first.
  rig.clock.advance(std::chrono::seconds(1));
  // Puts that ran side by side would both be complete at this point.
  EXPECT_TRUE(one && !two);
  rig.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(one && two);
  const auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(body_json(requests[0]).at("version"), 1);
  EXPECT_EQ(body_json(requests[1]).at("version"), 2);
  // The later put wins whole; the lists are not merged.
  EXPECT_EQ(rig.link.caches.load<Snippet>("snippets"), (Versioned<Snippet>{2, second}));
}

// Never signs in, so what the get commands return can only come from the cache that the put
// commands filled.
TEST(ListCommands, AnswerTheListAloneInTheCompactForm) {
  SyncRig rig;
  LogCapture logs;
  // The first snippet has its members in another order and an unknown one, and the second uses the
  // positional form. Both come back as objects with trigger, expansion and label in that order,
  // "x" gone and the label filled in as empty.
  const auto snippets =
      OrderedJson::parse(R"([{"expansion":"utan anmärkning","trigger":"ua","x":1},["a","b"]])");
  auto put = rig.run([&] { return auth::put_snippets(rig.link, rig.tokens_path, snippets); });
  ASSERT_TRUE(put && put->ok());
  EXPECT_EQ(write_json_text(**put, 0),
            R"([{"trigger":"ua","expansion":"utan anmärkning","label":""},)"
            R"({"trigger":"a","expansion":"b","label":""}])");
  auto get = rig.run([&] { return auth::get_snippets(rig.link, rig.tokens_path); });
  ASSERT_TRUE(get);
  EXPECT_EQ(*get, **put);

  const auto entries = OrderedJson::parse(R"([{"term":"Waran"}])");
  auto words = rig.run([&] { return auth::put_wordlist(rig.link, rig.tokens_path, entries); });
  ASSERT_TRUE(words && words->ok());
  EXPECT_EQ(write_json_text(**words, 0), R"([{"term":"Waran","weight":1.0}])");
  auto got_words = rig.run([&] { return auth::get_wordlist(rig.link, rig.tokens_path); });
  EXPECT_EQ(write_json_text(*got_words, 0), R"([{"term":"Waran","weight":1.0}])");

  // A malformed argument is refused before anything is stored.
  const char* bad[] = {R"({"term":"a"})", R"([{"term":null}])", R"([{"weight":1}])", "null"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    const auto argument = OrderedJson::parse(text);
    auto refused = rig.run([&] { return auth::put_wordlist(rig.link, rig.tokens_path, argument); });
    // Two levels are checked: that the command returned at all, and then that what it returned is
    // an error.
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->ok());
  }
  // Still 1 from the accepted put above; a refused argument that had been stored would have raised
  // it to 2.
  EXPECT_EQ(rig.link.caches.load<WordlistEntry>("wordlist").version, 1u);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(rig.http->requests().empty()) << "signed out throughout";
}

}  // namespace
}  // namespace quillor::testing
