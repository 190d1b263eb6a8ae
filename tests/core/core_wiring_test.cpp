// The controller built by make_dictation_controller works on Core's own members: its settings
// record, gain cell, press state and settings path. No window shell runs (an empty application
// handle).

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/wiring/dictation_adapters.hpp"
#include "controller_rig.hpp"
#include "core/core.hpp"
#include "fakes/audio_device_fake.hpp"
#include "fakes/clipboard_fake.hpp"
#include "fakes/keyboard_fake.hpp"
#include "injection/profiles.hpp"
#include "kit/poll.hpp"
#include "settings/settings_file.hpp"

namespace quillor::testing {
namespace {

using kit::poll_until;

TEST(CoreWiring, ControllerWorksOnCoresOwnMembers) {
  TempDir dir;
  Runtime runtime(1, 1);
  injection::InjectionServices services;
  services.keyboard = std::make_shared<fakes::FakeKeyboard>();
  services.clipboard = std::make_shared<fakes::FakeClipboardService>();
  core::CoreInit init;
  init.settings_path = dir.path() / "settings.json";
  init.injection =
      injection::new_injection(injection::load_injection_profiles(dir.path()), services);
  normalize_settings(init.settings);
  auto core = std::make_shared<core::Core>(std::move(init));

  std::vector<std::string> registered;
  wiring::DictationWiring wiring;
  wiring.core = core;
  wiring.runtime = &runtime;
  wiring.audio = std::make_shared<fakes::FakeAudioSystem>();
  wiring.frontmost = std::make_shared<fakes::FakeFrontmostApp>();
  wiring.register_hotkey = [&](std::string_view spec) -> Result<void> {
    registered.emplace_back(spec);
    if (spec == "ctrl+space") return Err("in use by another application");
    return Ok();
  };
  wiring.config_dir = dir.path();
  core->dictation = wiring::make_dictation_controller(wiring);
  auto& d = *core->dictation;

  EXPECT_EQ(d.ports.default_gateway_url, wiring::builtin_gateway_url());
  EXPECT_TRUE(d.ports.default_gateway_url.starts_with("wss://"));
  EXPECT_TRUE(d.ports.default_gateway_url.ends_with("/v1/stream"));

  const auto seq_before = core->press_state.snapshot().press_seq;
  Settings next = core->settings.copy();
  next.mode = DictationMode::toggle;
  next.mic_gain = 1.5;
  ASSERT_TRUE(core::set_settings(d, OrderedJson::parse(settings_to_json(next))).ok());
  EXPECT_EQ(core->settings.copy().mode, DictationMode::toggle);
  EXPECT_EQ(core->mic_gain->load(), 1.5f);
  EXPECT_EQ(load_settings(core->settings_path).mode, DictationMode::toggle);
  EXPECT_EQ(registered, std::vector<std::string>{std::string(kDefaultHotkey)});
  EXPECT_EQ(core->press_state.snapshot().press_seq, seq_before + 1);

  next.hotkey = "ctrl+space";
  ASSERT_TRUE(core::set_settings(d, OrderedJson::parse(settings_to_json(next))).ok());
  EXPECT_EQ(core->settings.copy().hotkey, std::string(kDefaultHotkey));
  EXPECT_EQ(load_settings(core->settings_path).hotkey, "ctrl+space")
      << "the refused hotkey stays in the file for the next start to try";

  // Without tokens.json the start ends as signed out; the empty shell handle drops the events.
  runtime.spawn(core::start_dictation(core->dictation));
  ASSERT_TRUE(poll_until([&] { return d.session_epoch.load() == 1; }));
  EXPECT_FALSE(d.dictating.load());

  // No tray yet: the pause still toggles.
  runtime.spawn(core::toggle_pause(core->dictation));
  ASSERT_TRUE(poll_until([&] { return d.paused.load(); }));
  runtime.shutdown();
}

}  // namespace
}  // namespace quillor::testing
