/*
 * Feeds lists of devices to assign_device_names and compares the names the entries end up with, in
 * list order. A description serves as the name while it is unique in its list; when it is shared
 * or empty, the server's name takes its place. Server names differ within each list, so this
 * fallback tells twins apart.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/audio/pulse_devices.hpp"

namespace quillor::platform::pulse {
namespace {

// Leaves name at its default, since filling it is the job of the function under test.
DeviceEntry entry(std::string server_name, std::string description) {
  DeviceEntry e;
  e.server_name = std::move(server_name);
  e.description = std::move(description);
  return e;
}

TEST(PulseDeviceNames, DistinctDevicesNeverShareAName) {
  struct Row {
    const char* name;
    std::vector<DeviceEntry> entries;
    // Expected names, one per entry and in the same order.
    std::vector<std::string> names;
  };
  const std::vector<Row> rows = {
      {"unique descriptions stay the names",
       {entry("alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio Analog Stereo"),
        entry("virtmic", "VirtualMic")},
       {"Built-in Audio Analog Stereo", "VirtualMic"}},
      {"two undescribed null sinks: the server's names",
       {entry("speakers", "Speakers"), entry("twin_a", "Null Output"),
        entry("twin_b", "Null Output")},
       {"Speakers", "twin_a", "twin_b"}},
      {"two identical headsets, three of a kind",
       {entry("alsa_input.usb-Acme_Headset-00.mono", "Acme Headset Mono"),
        entry("alsa_input.usb-Acme_Headset-00.mono.2", "Acme Headset Mono"),
        entry("alsa_input.usb-Acme_Headset-00.mono.3", "Acme Headset Mono")},
       {"alsa_input.usb-Acme_Headset-00.mono", "alsa_input.usb-Acme_Headset-00.mono.2",
        "alsa_input.usb-Acme_Headset-00.mono.3"}},
      {"no description: the server's name",
       {entry("odd_source", ""), entry("other", "Other")},
       {"odd_source", "Other"}},
      {"descriptions differing in case only are distinct",
       {entry("a", "Mic"), entry("b", "mic")},
       {"Mic", "mic"}},
  };
  // A copy of the row, because the names are written into its entries and the table is const.
  for (auto row : rows) {
    SCOPED_TRACE(row.name);
    assign_device_names(row.entries);
    std::vector<std::string> names;
    for (const auto& e : row.entries) names.push_back(e.name);
    EXPECT_EQ(names, row.names);
  }
}

}  // namespace
}  // namespace quillor::platform::pulse
