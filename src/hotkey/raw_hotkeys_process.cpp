// The process-wide raw listener: X input from DISPLAY and the injection engine's quiet period.
#include "hotkey/raw_hotkeys.hpp"
#include "injection/input_suppression.hpp"

namespace quillor::hotkey {

namespace {

class ProcessInjectionQuiet final : public InjectionQuiet {
 public:
  std::uint64_t injections_in_flight() const override {
    return injection::INJECTIONS_IN_FLIGHT.load();
  }
  bool input_suppressed() const override {
    return injection::process_clock_millis() < injection::SUPPRESS_INPUT_UNTIL.load();
  }
};

}  // namespace

RawHotkeys& RawHotkeys::process() {
  // Never destroyed: its thread runs until the process ends.
  static RawHotkeys* instance = new RawHotkeys(Options{
      [] { return platform::open_x11_raw_input(); },
      std::make_shared<ProcessInjectionQuiet>(),
      LISTENER_RETRY_DELAY,
  });
  return *instance;
}

}  // namespace quillor::hotkey
