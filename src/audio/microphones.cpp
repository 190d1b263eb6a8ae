/*
 * Lists the input devices afresh on every call and turns the result into JSON, keeping no state in
 * between; a device is marked as default by comparing names, not device objects.
 */
#include "audio/microphones.hpp"

#include <optional>

namespace quillor::audio {

std::vector<MicrophoneInfo> list_microphones(platform::AudioSystem& audio) {
  std::optional<std::string> default_name;
  if (auto device = audio.default_input_device(); device && *device) {
    if (auto name = (*device)->name()) default_name = std::move(*name);
  }
  std::vector<MicrophoneInfo> out;
  auto devices = audio.input_devices();
  if (!devices) return out;
  for (const auto& device : *devices) {
    auto name = device->name();
    if (!name) continue;
    MicrophoneInfo info;
    info.id = *name;
    // Two devices that share the default's name are both marked; without a readable default name,
    // none is.
    info.is_default = default_name && *name == *default_name;
    // The move comes last because the id and the comparison above still read the name.
    info.name = std::move(*name);
    out.push_back(std::move(info));
  }
  return out;
}

OrderedJson microphone_to_json(const MicrophoneInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["default"] = info.is_default;
  return j;
}

OrderedJson microphones_to_json(const std::vector<MicrophoneInfo>& microphones) {
  OrderedJson list = OrderedJson::array();
  for (const auto& info : microphones) list.push_back(microphone_to_json(info));
  return list;
}

}  // namespace quillor::audio
