#include "bridge/permission_status.hpp"

#include "platform/permissions/x11_capabilities.hpp"

namespace quillor::bridge {

OrderedJson PermissionStatus::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["microphone"] = microphone;
  o["accessibility"] = accessibility;
  o["inputMonitoring"] = input_monitoring;
  return o;
}

PermissionStatus read_permission_status(platform::AudioSystem* audio) {
  PermissionStatus s;
  if (audio != nullptr) {
    auto device = audio->default_input_device();
    s.microphone = device && *device;
  }
  const auto x = platform::read_x11_capabilities();
  s.accessibility = x.synthetic_input;
  s.input_monitoring = x.raw_input;
  return s;
}

}  // namespace quillor::bridge
