/*
 * Builds a DictationController whose ports are also public members here, so a test can prepare a
 * fake or read its records while the controller uses the same object. Construction fills the
 * ports, applies an optional tweak and then creates the controller; destruction ends the streams
 * and captures and lets pending work drain. The start, stop and cancel helpers go through run(),
 * so their immediate effects can be checked as soon as they return. Work that waits on a timer
 * stays pending until advance() reaches it.
 */
#pragma once
// The dictation controller on fakes in virtual time: one io_context that only the test runs,
// a ManualClock over it, and every port faked. run() spawns a controller task and runs until
// nothing is ready; advance() moves virtual time.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/dictation_controller.hpp"
#include "core/session.hpp"
#include "core/state_events.hpp"
#include "fakes/controller_ports_fake.hpp"
#include "fakes/frontmost_fake.hpp"
#include "kit/log_capture.hpp"
#include "kit/temp_dir.hpp"
#include "runtime/log.hpp"

namespace quillor::testing {

using namespace std::chrono_literals;

// The log lines of the test, and its folder: the kit's.
using LogLines = kit::LogCapture;
using kit::TempDir;

// Member order matters: the clock is built on io and the injection fake on the clock, so each must
// follow what it uses. Destruction runs in reverse and releases the rig's controller handle first.
struct ControllerRig {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(io);
  std::shared_ptr<fakes::FakeCaptureStarter> capture =
      std::make_shared<fakes::FakeCaptureStarter>();
  std::shared_ptr<fakes::FakeStreamOpener> streams = std::make_shared<fakes::FakeStreamOpener>();
  std::shared_ptr<fakes::FakeInjectionRunner> injection =
      std::make_shared<fakes::FakeInjectionRunner>(*clock);
  std::shared_ptr<fakes::FakeFrontmostApp> frontmost = std::make_shared<fakes::FakeFrontmostApp>();
  std::shared_ptr<fakes::FakeDictationShell> shell = std::make_shared<fakes::FakeDictationShell>();
  std::shared_ptr<fakes::FakeSoundPlayer> sounds = std::make_shared<fakes::FakeSoundPlayer>();
  std::shared_ptr<fakes::FakeAccountFiles> account = std::make_shared<fakes::FakeAccountFiles>();
  std::shared_ptr<fakes::MemorySettingsStore> settings =
      std::make_shared<fakes::MemorySettingsStore>();
  std::shared_ptr<fakes::FakeHotkeyControl> hotkeys = std::make_shared<fakes::FakeHotkeyControl>();
  std::shared_ptr<fakes::CountingSettingsPush> push =
      std::make_shared<fakes::CountingSettingsPush>();
  std::shared_ptr<audio::GainCell> gain = std::make_shared<audio::GainCell>(1.0f);
  TempDir dir;
  core::DictationHandle core;

  // An empty tweak is skipped. Otherwise it runs after the defaults are filled in, so it can
  // replace any of them, and before the ports are moved into the controller.
  explicit ControllerRig(const std::function<void(core::DictationPorts&)>& tweak = {}) {
    core::DictationPorts ports;
    ports.executor = io.get_executor();
    ports.clock = clock;
    ports.capture = capture;
    ports.streams = streams;
    ports.injection = injection;
    ports.frontmost = frontmost;
    ports.shell = shell;
    ports.sounds = sounds;
    ports.account = account;
    ports.settings = settings;
    ports.hotkeys = hotkeys;
    ports.push = push;
    ports.mic_gain = gain;
    ports.settings_path = dir.path() / "settings.json";
    ports.default_gateway_url = "wss://gateway.test/v1/stream";
    if (tweak) tweak(ports);
    core = std::make_shared<core::DictationController>(std::move(ports));
    frontmost->set("Notepad");
  }

  // Lets every task end: the gateway sessions' event queues and the microphones close, and the
  // timers run out.
  ~ControllerRig() {
    streams->close_all();
    capture->stop_all();
    // One hour of virtual time fires the timers due within it without a real wait. It comes after
    // the closes, so tasks woken by them can also finish.
    clock->advance(1h);
  }

  void run(Task<void> task) {
    core->spawn(std::move(task));
    clock->run_until_idle();
  }
  void advance(Clock::duration d) { clock->advance(d); }

  void start() { run(core::start_dictation(core)); }
  void stop() { run(core::stop_dictation(core)); }
  void cancel() { run(core::cancel_dictation(core)); }

  std::shared_ptr<fakes::FakeStreamSession> gateway() const { return streams->last(); }
  void report(StreamEvent event) {
    gateway()->report(std::move(event));
    clock->run_until_idle();
  }

  // False when the slot is empty and also when something else holds its lock at that moment. The
  // guard is released on return, so the check does not block the controller.
  bool holds_session() {
    auto guard = core->session_slot.try_lock();
    return guard && (*guard)->has_value();
  }
  std::vector<std::string> states() const { return shell->states(); }
  std::vector<std::string> state_payloads() const { return shell->payloads("dictation://state"); }
  // Changes the store directly, without the saving, registration and push that core::set_settings
  // brings.
  void set(const std::function<void(Settings&)>& change) { settings->update(change); }
};

}  // namespace quillor::testing
