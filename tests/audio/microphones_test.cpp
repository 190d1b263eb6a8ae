/*
 * Runs tables of fake devices through list_microphones and microphones_to_json and compares the
 * dumped JSON as text, so key order and spacing count as much as the values. Each row gets a new
 * fake system, so nothing carries over from one row to the next. The default goes in as a position
 * in the device list but comes out as a mark on every entry that shares its name.
 */
#include "audio/microphones.hpp"

#include <gtest/gtest.h>

#include "fakes/audio_device_fake.hpp"

namespace quillor::audio {
namespace {

using fakes::FakeAudioDevice;
using fakes::FakeAudioSystem;

FakeAudioDevice device(std::optional<std::string> name, bool input, bool output = false) {
  FakeAudioDevice d;
  d.name = std::move(name);
  // Set for output-only devices too, so has_input alone has to keep them out of the list.
  d.input = platform::InputConfig{1, 48000, platform::SampleFormat::F32};
  d.has_input = input;
  d.has_output = output;
  return d;
}

TEST(ListMicrophones, ListsNamedInputsInOrderAndMarksTheDefault) {
  struct Row {
    const char* name;
    std::vector<FakeAudioDevice> devices;
    // Index into `devices`, counting entries the listing leaves out: 3 in the first row is "USB
    // Mic", the second entry of the JSON.
    std::optional<std::size_t> default_input;
    std::optional<std::string> list_error;
    std::string json;
  };
  const std::vector<Row> rows = {
      {"inputs only, unreadable names left out",
       {device("Built-in", true), device("Speakers", false, true), device(std::nullopt, true),
        device("USB Mic", true)},
       3,
       std::nullopt,
       R"([{"id":"Built-in","name":"Built-in","default":false},)"
       R"({"id":"USB Mic","name":"USB Mic","default":true}])"},
      {"every device with the default's name is default",
       {device("Mic", true), device("Mic", true), device("Other", true)},
       1,
       std::nullopt,
       R"([{"id":"Mic","name":"Mic","default":true},{"id":"Mic","name":"Mic","default":true},)"
       R"({"id":"Other","name":"Other","default":false}])"},
      {"a default whose name cannot be read marks nothing",
       {device("Mic", true), device(std::nullopt, true)},
       1,
       std::nullopt,
       R"([{"id":"Mic","name":"Mic","default":false}])"},
      {"no input devices", {device("Speakers", false, true)}, std::nullopt, std::nullopt, "[]"},
      {"the list cannot be read", {device("Mic", true)}, 0, "server gone", "[]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAudioSystem audio;
    audio.devices = row.devices;
    audio.default_input = row.default_input;
    audio.list_error = row.list_error;
    EXPECT_EQ(microphones_to_json(list_microphones(audio)).dump(), row.json);
  }
}

}  // namespace
}  // namespace quillor::audio
