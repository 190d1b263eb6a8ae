#pragma once
// The body of the page command that lists the microphones the settings can choose from.

#include <string>
#include <vector>

#include "platform/audio/audio_system.hpp"
#include "runtime/json.hpp"

namespace quillor::audio {

struct MicrophoneInfo {
  std::string id;           // the device name, which the settings keep as the chosen microphone
  std::string name;         // the device name
  bool is_default = false;  // "default": the name equals the default input device's name
  friend bool operator==(const MicrophoneInfo&, const MicrophoneInfo&) = default;
};

// Every device with input whose name can be read, in the audio system's order; empty when the
// devices cannot be listed.
std::vector<MicrophoneInfo> list_microphones(platform::AudioSystem& audio);

// {"id", "name", "default"} in this order.
OrderedJson microphone_to_json(const MicrophoneInfo& info);
// The command's answer: a JSON array of the microphones.
OrderedJson microphones_to_json(const std::vector<MicrophoneInfo>& microphones);

}  // namespace quillor::audio
