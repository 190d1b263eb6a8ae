#pragma once
// The permission status the pages show: microphone (a default input device can be read),
// accessibility (synthetic typing is possible: XTest) and input monitoring (raw input events:
// XInput2).

#include "platform/audio/audio_system.hpp"
#include "runtime/json.hpp"

namespace quillor::bridge {

struct PermissionStatus {
  bool microphone = false;
  bool accessibility = false;
  bool input_monitoring = false;
  // {"microphone":…,"accessibility":…,"inputMonitoring":…}
  OrderedJson to_json() const;
};

PermissionStatus read_permission_status(platform::AudioSystem* audio);

}  // namespace quillor::bridge
