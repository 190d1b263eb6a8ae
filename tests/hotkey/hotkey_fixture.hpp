#pragma once
// The shared state as the hotkey side sees it, in virtual time: a fake controller, fake global
// shortcuts and a raw listener over a fake input connection.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>

#include "fakes/grabs_fake.hpp"
#include "fakes/hotkey_host_fake.hpp"
#include "fakes/rawinput_fake.hpp"
#include "hotkey/hotkey.hpp"
#include "hotkey/raw_hotkeys.hpp"
#include "runtime/clock.hpp"

namespace quillor::hotkey::testing {

using namespace std::chrono_literals;
using Phase = fakes::FakeHotkeyHost::Phase;

class HotkeyFixture : public ::testing::Test {
 protected:
  HotkeyFixture()
      : quiet_(std::make_shared<fakes::FakeInjectionQuiet>()),
        raw_(RawHotkeys::Options{raw_input_.opener(), quiet_, 10ms}),
        core_(std::make_shared<fakes::FakeHotkeyHost>(io_.get_executor(), clock_, shortcuts_,
                                                      raw_)) {}

  // The two event sources call these; the tasks they start run at once in virtual time.
  void press(bool toggle = false) {
    on_hotkey_pressed(core_, toggle);
    clock_.run_until_idle();
  }
  void release(bool toggle = false) {
    on_hotkey_released(core_, toggle);
    clock_.run_until_idle();
  }
  void wait(Clock::duration d) { clock_.advance(d); }

  boost::asio::io_context io_;
  ManualClock clock_{io_};
  fakes::FakeGlobalShortcuts shortcuts_;
  fakes::FakeRawInput raw_input_;
  std::shared_ptr<fakes::FakeInjectionQuiet> quiet_;
  RawHotkeys raw_;
  std::shared_ptr<fakes::FakeHotkeyHost> core_;
};

}  // namespace quillor::hotkey::testing
