#pragma once
// What the audio server reports about its sources and sinks, and the names the device layer
// gives them.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/pulse_loop.hpp"
#include "runtime/result.hpp"

namespace quillor::platform::pulse {

struct DeviceEntry {
  std::string server_name;  // the server's own identifier ("alsa_input.usb-...", "speakers")
  std::string description;  // what the user sees ("Monitor of Speakers")
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  // The layer's name for the device: its description while no other device of the same kind
  // shares it (as the device layer has always named devices), else the server's identifier,
  // which the server keeps unique and stable across restarts.
  std::string name;
};

struct DeviceSnapshot {
  std::vector<DeviceEntry> sources;  // in the server's order
  std::vector<DeviceEntry> sinks;    // in the server's order
  std::string default_source;        // server names; empty when the server names none
  std::string default_sink;
  DeviceEntry server_format;  // the server's default channels and rate (names empty)
};

// Fills in `name` of every entry of one kind.
void assign_device_names(std::vector<DeviceEntry>& entries);

// Reads the devices and defaults over a connection of its own, at most until `deadline`.
Result<DeviceSnapshot> read_device_snapshot(ConnectGate& gate, Deadline deadline);

}  // namespace quillor::platform::pulse
