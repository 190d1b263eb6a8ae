// The settings sync on a real Core and controller as the program's wiring builds them: the pull
// stores, saves and announces on Core's own record, and an accepted set_settings starts a push.
// No window shell runs; the HTTPS client is the scripted fake.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/wiring/account_sync.hpp"
#include "app/wiring/dictation_adapters.hpp"
#include "core/core.hpp"
#include "core/session.hpp"
#include "fakes/audio_device_fake.hpp"
#include "fakes/clipboard_fake.hpp"
#include "fakes/controller_ports_fake.hpp"
#include "fakes/frontmost_fake.hpp"
#include "fakes/keyboard_fake.hpp"
#include "injection/log_capture.hpp"
#include "injection/profiles.hpp"
#include "settings/settings_file.hpp"
#include "sync_rig.hpp"

namespace quillor::testing {
namespace {

using fakes::HttpClientFake;

// Polls from the test thread for work that finishes on the runtime's threads. The condition is
// called many times, so it must be cheap and free of side effects.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::yield();
  }
  // One more look after the deadline, so a condition that came true since the last poll still
  // counts.
  return done();
}

struct CoreSyncRig {
  SyncTempDir dir;
  Runtime runtime{1, 1};
  std::shared_ptr<HttpClientFake> http = std::make_shared<HttpClientFake>();
  std::shared_ptr<core::Core> core;
  std::shared_ptr<wiring::AccountSync> sync = std::make_shared<wiring::AccountSync>();
  // Guards events: the announcing callback can run on a runtime thread while the test thread reads
  // the list.
  std::mutex events_mutex;
  std::vector<std::pair<std::string, OrderedJson>> events;
  // Launch-at-login switches, as the shell received them.
  std::shared_ptr<fakes::FakeDictationShell> shell = std::make_shared<fakes::FakeDictationShell>();
  std::atomic<int> hotkey_registrations{0};

  explicit CoreSyncRig(Settings initial) {
    injection::InjectionServices services;
    services.keyboard = std::make_shared<fakes::FakeKeyboard>();
    services.clipboard = std::make_shared<fakes::FakeClipboardService>();
    core::CoreInit init;
    init.settings_path = dir.path() / "settings.json";
    init.injection =
        injection::new_injection(injection::load_injection_profiles(dir.path()), services);
    init.settings = std::move(initial);
    core = std::make_shared<core::Core>(std::move(init));
    core->auth = std::make_shared<auth::AuthState>(dir.path());

    auto caller = auth::make_inline_caller(http);
    // One set of caches with the account state, as the program has it.
    core->sync =
        std::make_shared<auth::SyncLink>(core->auth->synced_caches(), "http://127.0.0.1:9", caller);
    sync->sync = core->sync;
    sync->account = auth::AccountLink{core->auth->tokens_path(), "http://127.0.0.1:9", caller};
    sync->settings = std::make_shared<wiring::CoreSettingsHost>(
        core, [this](const std::string& event, const OrderedJson& payload) {
          std::lock_guard lock(events_mutex);
          events.emplace_back(event, payload);
        });

    wiring::DictationWiring wiring;
    wiring.core = core;
    wiring.runtime = &runtime;
    wiring.audio = std::make_shared<fakes::FakeAudioSystem>();
    wiring.frontmost = std::make_shared<fakes::FakeFrontmostApp>();
    wiring.register_hotkey = [this](std::string_view) -> Result<void> {
      ++hotkey_registrations;
      return Ok();
    };
    wiring.config_dir = dir.path();
    wiring.push = wiring::make_settings_push(runtime, sync);
    // The controller as the program builds it, with a shell that records what it is asked.
    core::DictationPorts ports = wiring::make_dictation_controller(wiring)->ports;
    ports.shell = shell;
    core->dictation = std::make_shared<core::DictationController>(std::move(ports));
    EXPECT_TRUE(write_file_atomically(core->auth->tokens_path(), R"({"accessToken":"tok"})").ok());
  }
  ~CoreSyncRig() { runtime.shutdown(); }

  // Runs the pull on the runtime and blocks the test thread until it has ended, so the checks that
  // follow see its final state.
  void pull() {
    std::promise<void> done;
    runtime.spawn([this, &done]() -> Task<void> {
      co_await auth::pull_settings(*sync->sync, sync->account.tokens_path, *sync->settings);
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
};

// A record that differs from the pulled values in its device-local members, such as "ctrl+F8"
// against a pulled "F9", so an unwanted overwrite shows. Tests call it again to build the expected
// record from the same start.
Settings local() {
  Settings s;
  s.hotkey = "ctrl+F8";
  s.mic_device_id = "USB Headset";
  s.ehr.systems["cosmic"] = EhrSystemSettings{TransferMethod::keyboard, 3};
  s.ehr.learn_headings = {"Status"};
  normalize_settings(s);
  return s;
}

TEST(CoreSettingsSync, PullStoresSavesAndAnnouncesOnCoresRecord) {
  struct Row {
    const char* name;
    const char* pulled;
    bool changed;
    std::function<void(Settings&)> expect;
  };
  const Row rows[] = {
      {"device-local members stay, the rest is taken",
       R"({"hotkey":"F9","micDeviceId":"Other","autostart":false,"language":"en","mode":"toggle"})",
       true,
       [](Settings& s) {
         s.language = "en";
         s.mode = DictationMode::toggle;
       }},
      {"a differing autostart alone changes nothing", R"({"autostart":false})", false, nullptr},
      {"1 against 1.0 in force is a change", R"({"micGain":1})", true, nullptr},
      {"a new gain is stored, the capture keeps its own", R"({"micGain":1.5})", true,
       [](Settings& s) { s.mic_gain = 1.5; }},
      {"a new live text setting", R"({"liveText":true})", true,
       [](Settings& s) { s.live_text = true; }},
      {"a string micGain changes nothing", R"({"micGain":"1.5","language":"en"})", false, nullptr},
      {"an invalid mode changes nothing", R"({"mode":"hold","language":"en"})", false, nullptr},
      {"a nested member is replaced whole",
       R"({"ehr":{"systems":{"other":{"method":"clipboard","tabsBetweenFields":1}}}})", true,
       [](Settings& s) {
         s.ehr.systems = {{"other", EhrSystemSettings{TransferMethod::clipboard, 1}}};
         s.ehr.learn_headings = default_learn_headings();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CoreSyncRig rig(local());
    LogCapture logs;
    const std::string body = std::string(R"({"version":4,"data":[)") + row.pulled + "]}";
    rig.http->set_handler([body](const net::HttpRequest&) -> Result<net::HttpResponse> {
      return HttpClientFake::answer(200, body);
    });
    // A hotkey held down when the pull lands: the pull must not forget it.
    rig.core->press_state.with([](hotkey::HotkeyPressState& p) { p.held = true; });
    const float gain_before = rig.core->mic_gain->load();
    rig.pull();
    Settings expected = local();
    if (row.expect) row.expect(expected);
    EXPECT_EQ(rig.core->settings.copy(), expected);
    EXPECT_TRUE(expected.autostart) << "the device's own choice stays";
    EXPECT_EQ(rig.shell->autostart_calls(), std::vector<bool>{}) << "launch at login untouched";
    // Gain, hotkey and press state are set_settings' alone: a pull disturbs no dictation.
    EXPECT_EQ(rig.core->mic_gain->load(), gain_before);
    EXPECT_EQ(rig.hotkey_registrations.load(), 0);
    EXPECT_TRUE(rig.core->press_state.snapshot().held);
    std::lock_guard lock(rig.events_mutex);
    if (row.changed) {
      EXPECT_EQ(load_settings(rig.core->settings_path), expected);
      ASSERT_EQ(rig.events.size(), 1u);
      EXPECT_EQ(rig.events[0].first, "settings://changed");
      EXPECT_EQ(write_json_text(rig.events[0].second, 0), settings_to_json(expected));
    } else {
      EXPECT_FALSE(std::filesystem::exists(rig.core->settings_path));
      EXPECT_TRUE(rig.events.empty());
      EXPECT_EQ(logs.lines(), std::vector<std::string>{});
    }
  }
}

TEST(CoreSettingsSync, AnAcceptedSettingsChangeStartsAPush) {
  CoreSyncRig rig(local());
  rig.http->set_handler([](const net::HttpRequest&) -> Result<net::HttpResponse> {
    return HttpClientFake::answer(200, "");
  });
  Settings next = local();
  next.language = "en";
  ASSERT_TRUE(
      core::set_settings(*rig.core->dictation, OrderedJson::parse(settings_to_json(next))).ok());
  // The push runs in the background after set_settings has returned, so the request must be waited
  // for before it is indexed.
  ASSERT_TRUE(eventually([&] { return rig.http->requests().size() == 1; }));
  const auto request = rig.http->requests()[0];
  EXPECT_EQ(request.method, net::HttpMethod::Put);
  EXPECT_EQ(request.url, "http://127.0.0.1:9/v1/sync/settings");
  const auto sent = body_json(request);
  // No cache exists yet, which counts as version 0, so the first push carries 1.
  EXPECT_EQ(sent.at("version"), 1);
  EXPECT_EQ(sent.at("data").at(0).at("language"), "en");
  // Device-local members stay out of the upload, just as a pull ignores them.
  EXPECT_FALSE(sent.at("data").at(0).contains("hotkey"));
  // Read as soon as the request has been seen, so this relies on the push storing version 1 before
  // it sends.
  EXPECT_EQ(rig.core->sync->caches.load<auth::SettingsElement>("settings").version, 1u);
}

}  // namespace
}  // namespace quillor::testing
