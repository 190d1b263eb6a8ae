#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "auth/settings_sync.hpp"
#include "injection/log_capture.hpp"
#include "settings_host_fake.hpp"
#include "sync_rig.hpp"

namespace quillor::testing {
namespace {

using auth::SettingsElement;
using auth::Versioned;
using fakes::HttpClientFake;

// Gives the merge something to lose: three device-local values that a pull must leave alone, and a
// nested system entry that shows whether ehr is merged deeply or replaced. Language and gain keep
// their defaults.
Settings local_settings() {
  Settings s;
  s.hotkey = "ctrl+F8";
  s.mic_device_id = "USB Headset";
  s.autostart = true;
  s.ehr.systems["cosmic"] = EhrSystemSettings{TransferMethod::clipboard, 3};
  return s;
}

// The service holds `pulled` under version 9; the cache is empty.
void serve_settings(SyncRig& rig, const Json& pulled) {
  const std::string body =
      auth::write_versioned(Versioned<SettingsElement>{9, {pulled}}, auth::JsonLayout::Compact);
  // The body is captured by value because the handler is called after this function has returned.
  rig.http->set_handler([body](const net::HttpRequest& r) -> Result<net::HttpResponse> {
    if (r.method == net::HttpMethod::Get) return HttpClientFake::answer(200, body);
    return HttpClientFake::answer(200, "");
  });
}

TEST(SettingsPull, MergesMemberByMember) {
  struct Row {
    const char* name;
    const char* pulled;
    bool changed;
    std::function<void(Settings&)> expect;  // applied to the local record
  };
  const Row rows[] = {
      {"device-local members are never taken",
       R"({"hotkey":"F9","autostart":false,"micDeviceId":"Other","overlayPosition":{"x":1},
          "onboardingDone":true,"mode":"toggle"})",
       true, [](Settings& s) { s.mode = DictationMode::toggle; }},
      {"an integer differs from the float in force", R"({"micGain":1})", true, nullptr},
      {"a nested member is replaced whole", R"({"ehr":{"learnHeadings":["Anamnes","Plan"]}})", true,
       [](Settings& s) {
         s.ehr.systems.clear();
         s.ehr.learn_headings = {"Anamnes", "Plan"};
       }},
      {"an unknown member becomes an extra member", R"({"zFuture":[1,2.5]})", true,
       [](Settings& s) { s.extra["zFuture"] = OrderedJson::parse("[1,2.5]"); }},
      {"a member removed by normalisation is still announced", R"({"appUrl":"https://x"})", true,
       nullptr},
      {"a gain of 9 is clamped", R"({"micGain":9})", true, [](Settings& s) { s.mic_gain = 2.0; }},
      {"equal in every synchronised member", nullptr, false, nullptr},
      {"only device-local members differ", R"({"hotkey":"F9","autostart":false})", false, nullptr},
      {"a mode that is none of its texts", R"({"mode":"shout","language":"en"})", false, nullptr},
      {"a micGain that is a string", R"({"micGain":"2.0"})", false, nullptr},
      {"null for a boolean", R"({"liveText":null})", false, nullptr},
      {"an empty object", "{}", false, nullptr},
      {"a first element that is no object", "[1]", false, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncRig rig;
    rig.sign_in();
    LogCapture logs;
    SettingsHostFake host(local_settings());
    const Json pulled =
        row.pulled ? Json::parse(row.pulled) : auth::synchronised_settings(local_settings());
    serve_settings(rig, pulled);
    ASSERT_TRUE(rig.run_void([&] { return auth::pull_settings(rig.link, rig.tokens_path, host); }));

    Settings expected = local_settings();
    if (row.expect) row.expect(expected);
    normalize_settings(expected);
    EXPECT_EQ(host.record(), expected);
    if (row.changed) {
      ASSERT_EQ(host.saved.size(), 1u);
      EXPECT_EQ(host.saved[0], expected);
      EXPECT_EQ(host.events, std::vector<std::string>{settings_to_json(expected)});
    } else {
      EXPECT_TRUE(host.saved.empty());
      EXPECT_TRUE(host.events.empty());
    }
    EXPECT_TRUE(host.autostart_calls.empty()) << "autostart belongs to the device";
    EXPECT_TRUE(logs.lines().empty());
    // The newer service copy is cached whatever the merge made of it.
    EXPECT_EQ(rig.link.caches.load<SettingsElement>("settings").version, 9u);
  }
}

// The service's copy has to be strictly newer to win; a tie or a failed fetch falls back to the
// cache, which is still merged into the record. Unlike the lists, an older service copy is not
// answered with a push, so one GET is the whole traffic.
TEST(SettingsPull, ChoosesTheNewerCopyAndNeverPushes) {
  const Json cache_copy = Json::parse(R"({"language":"en"})");
  const Json service_copy = Json::parse(R"({"language":"de"})");
  struct Row {
    const char* name;
    std::uint64_t cache_version;
    Result<net::HttpResponse> answer;
    const char* language;
    std::uint64_t cached_after;
  };
  auto service = [&](std::uint64_t v) -> Result<net::HttpResponse> {
    return HttpClientFake::answer(
        200, auth::write_versioned(Versioned<SettingsElement>{v, {service_copy}},
                                   auth::JsonLayout::Compact));
  };
  const Row rows[] = {
      {"service 7, cache 5: the service's copy", 5, service(7), "de", 7},
      {"service 5, cache 7: the cache's copy", 7, service(5), "en", 7},
      {"equal versions: the cache's copy", 5, service(5), "en", 5},
      {"service unreachable: the cache's copy", 5, Err("connection refused"), "en", 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncRig rig;
    rig.sign_in();
    rig.put_cache("settings", Versioned<SettingsElement>{row.cache_version, {cache_copy}});
    // The handler answers any method alike, so a stray push would succeed quietly and show up only
    // in the request count below.
    rig.http->set_handler([&row](const net::HttpRequest&) { return row.answer; });
    SettingsHostFake host;
    ASSERT_TRUE(rig.run_void([&] { return auth::pull_settings(rig.link, rig.tokens_path, host); }));
    EXPECT_EQ(host.record().language, row.language);
    EXPECT_EQ(rig.link.caches.load<SettingsElement>("settings").version, row.cached_after);
    const auto requests = rig.http->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, net::HttpMethod::Get);
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/v1/sync/settings");
  }
}

// The cached language would change the record if it were merged, so an untouched default record
// shows that the missing token stops the pull before the cache is used.
TEST(SettingsPull, WithoutATokenDoesNothingAtAll) {
  SyncRig rig;
  rig.put_cache("settings", Versioned<SettingsElement>{5, {Json::parse(R"({"language":"en"})")}});
  SettingsHostFake host;
  ASSERT_TRUE(rig.run_void([&] { return auth::pull_settings(rig.link, rig.tokens_path, host); }));
  EXPECT_EQ(host.record(), Settings{});
  EXPECT_TRUE(rig.http->requests().empty());
  EXPECT_TRUE(host.events.empty());
}

TEST(SettingsPull, AFailedSaveIsLoggedAndTheRecordStillChangesAndIsAnnounced) {
  SyncRig rig;
  rig.sign_in();
  LogCapture logs;
  SettingsHostFake host;
  // The fake then refuses the save without noting it. The record in memory and the event must not
  // depend on the file, so the page shows the pulled mode even when the disk is read-only.
  host.fail_save = true;
  serve_settings(rig, Json::parse(R"({"mode":"toggle"})"));
  ASSERT_TRUE(rig.run_void([&] { return auth::pull_settings(rig.link, rig.tokens_path, host); }));
  EXPECT_EQ(host.record().mode, DictationMode::toggle);
  EXPECT_EQ(host.events.size(), 1u);
  EXPECT_EQ(log_texts(logs.lines()),
            std::vector<std::string>{"WARN quillor_dictate_desktop::core: failed saving pulled "
                                     "settings: writing /x/settings.json: Permission denied\n"});
}

// The pull must hold the writers' lock from its copy of the record until its save. If it locked
// later, the user's change could land in between and be overwritten by a merge based on the older
// copy.
TEST(SettingsPull, ASettingsChangeDuringTheMergeIsNotLost) {
  SyncRig rig;
  rig.sign_in();
  SettingsHostFake host;
  serve_settings(rig, Json::parse(R"({"mode":"toggle"})"));
  Settings users;
  users.language = "en";
  std::thread change;
  std::atomic<bool> done{false};
  // The merge's copy of the record in force: the page's set_settings lands right then.
  host.on_next_copy([&] {
    change = std::thread([&] {
      host.set_settings(users);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends when the change has either gone through or been made to wait, the second being the
    // expected case. It must not wait for the change alone: the pull is stuck in this hook, and
    // the lock is released only after it returns. The deadline is in real time, since the rig's
    // clock does not move here.
    while (!done && !host.had_to_wait && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(rig.run_void([&] { return auth::pull_settings(rig.link, rig.tokens_path, host); }));
  change.join();
  EXPECT_TRUE(host.had_to_wait) << "the change waits for the pull's store";
  EXPECT_EQ(host.record(), users) << "the later change wins";
  // The pull saves first and the waiting change second, so the last entry is what the file would
  // hold.
  ASSERT_EQ(host.saved.size(), 2u);
  EXPECT_EQ(host.saved.back(), users) << "and the file holds it";
}

TEST(SettingsPush, StoresTheNextVersionAndSendsTheSynchronisedObject) {
  struct Row {
    const char* name;
    bool signed_in;
    std::optional<std::uint64_t> cache_version;
    Result<net::HttpResponse> answer;
    std::uint64_t cached_after;
  };
  // The new version is stored before the answer matters, so a signed-out push still moves the
  // cache from 4 to 5. A conflict replaces that with the service's 12. At the largest 64-bit value
  // the version stays put, because adding one would wrap to 0 and make the newest copy look
  // oldest.
  const Row rows[] = {
      {"signed out: stored, nothing sent", false, 4, HttpClientFake::answer(200, ""), 5},
      {"no cache: version 1", true, std::nullopt, HttpClientFake::answer(200, ""), 1},
      {"accepted", true, 4, HttpClientFake::answer(204, ""), 5},
      {"conflict: the service's copy is cached", true, 4,
       HttpClientFake::answer(409, R"({"version":12,"data":[{"mode":"toggle"}]})"), 12},
      {"largest version stays", true, std::numeric_limits<std::uint64_t>::max(),
       HttpClientFake::answer(500, ""), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncRig rig;
    if (row.signed_in) rig.sign_in();
    if (row.cache_version) {
      rig.put_cache("settings", Versioned<SettingsElement>{*row.cache_version, {Json::object()}});
    }
    rig.http->set_handler([&row](const net::HttpRequest&) { return row.answer; });
    Settings local = local_settings();
    // Both members live in extra, yet one must be held back and the other sent. Filtering
    // therefore goes by name and not by whether the program knows the member.
    local.extra["overlayPosition"] = OrderedJson::parse(R"({"x":1})");
    local.extra["zFuture"] = true;
    SettingsHostFake host(local);
    ASSERT_TRUE(rig.run_void([&] { return auth::push_settings(rig.link, rig.tokens_path, host); }));
    EXPECT_EQ(rig.link.caches.load<SettingsElement>("settings").version, row.cached_after);
    EXPECT_EQ(host.record(), local) << "a push never changes the record in force";
    const auto requests = rig.http->requests();
    ASSERT_EQ(requests.size(), row.signed_in ? 1u : 0u);
    // A signed-out row has no request to inspect, and the checks below index the first one.
    if (!row.signed_in) continue;
    EXPECT_EQ(requests[0].method, net::HttpMethod::Put);
    EXPECT_EQ(requests[0].url, "http://127.0.0.1:9/v1/sync/settings");
    const auto body = body_json(requests[0]);
    ASSERT_EQ(body.at("data").size(), 1u);
    const auto& sent = body.at("data").at(0);
    for (const char* key :
         {"hotkey", "micDeviceId", "overlayPosition", "onboardingDone", "autostart"}) {
      EXPECT_FALSE(sent.contains(key)) << key;
    }
    EXPECT_EQ(sent.at("zFuture"), true);
    EXPECT_EQ(sent.at("ehr").at("systems").at("cosmic").at("tabsBetweenFields"), 3);
    // Keys in byte order, micGain as a float.
    EXPECT_NE(requests[0].body->find(R"("language":"sv","liveText":false,"micGain":1.0,"mode")"),
              std::string::npos)
        << *requests[0].body;
  }
}

// Three pushes start from an empty cache before any is answered. Reading and raising the version
// must not interleave, or two of them could send the same number; the requests have to carry 1, 2
// and 3 in that order.
TEST(SettingsPush, OverlappingPushesSendSuccessiveVersions) {
  SyncRig rig;
  rig.sign_in();
  rig.http->set_handler([](const net::HttpRequest&) { return HttpClientFake::answer(200, ""); });
  SettingsHostFake host;
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    Spawner::spawn(rig.io.get_executor(), [&]() -> Task<void> {
      co_await auth::push_settings(rig.link, rig.tokens_path, host);
      ++finished;
    });
  }
  rig.clock.run_until_idle();
  // Advances one answer at a time and gives up after three seconds, so a push that never ends
  // fails the check below instead of hanging the test.
  for (int i = 0; i < 3 && finished < 3; ++i) rig.clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(finished, 3);
  const auto requests = rig.http->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(body_json(requests[i]).at("version"), i + 1);
  }
}

}  // namespace
}  // namespace quillor::testing
