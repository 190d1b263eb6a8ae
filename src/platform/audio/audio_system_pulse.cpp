#include "platform/audio/audio_system_pulse.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/audio/pulse_devices.hpp"
#include "platform/audio/pulse_streams.hpp"

namespace quillor::platform {
namespace {

using namespace std::chrono_literals;
using pulse::DeviceEntry;
using pulse::DeviceSnapshot;

// Every answer of the server is awaited at most this long: below the capture start's own bound,
// so a silent server fails a start instead of outlasting it.
constexpr auto kServerBound = 4s;

// Computed anew for each operation, so time spent on an earlier one does not count. The steady
// clock keeps changes of the system time from moving the deadline.
pulse::Deadline server_deadline() {
  return std::chrono::steady_clock::now() + kServerBound;
}

enum class Kind { Source, Sink };

class PulseDevice final : public AudioDevice {
 public:
  // `open_as` is the server name streams are opened with; none: the server's default.
  PulseDevice(std::shared_ptr<pulse::ConnectGate> gate, Kind kind, DeviceEntry entry,
              std::optional<std::string> open_as)
      : gate_(std::move(gate)),
        kind_(kind),
        entry_(std::move(entry)),
        open_as_(std::move(open_as)) {}

  Result<std::string> name() const override { return entry_.name; }
  std::optional<std::string> description() const override { return entry_.description; }

  // Answers from the stored entry: a source with 2 channels at 48000 Hz gives 2, 48000 and F32.
  // Sinks, and entries with zero channels or a zero rate, give an error, so a returned
  // configuration has usable numbers.
  Result<InputConfig> default_input_config() const override {
    if (kind_ != Kind::Source || entry_.channels == 0) return Err("the device has no input");
    if (entry_.sample_rate == 0) return Err("the device reports no sample rate");
    // The server converts to whatever the client asks; floats lose nothing.
    return InputConfig{entry_.channels, entry_.sample_rate, SampleFormat::F32};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(
      const InputConfig& config, std::unique_ptr<InputHandler> handler) override {
    if (kind_ != Kind::Source) return Err("the device has no input");
    return pulse::open_input_stream(open_as_, config, std::move(handler), *gate_,
                                    server_deadline());
  }

  Result<std::unique_ptr<Playback>> play(std::span<const float> mono,
                                         std::uint32_t sample_rate) override {
    if (kind_ != Kind::Sink) return Err("the device has no output");
    return pulse::open_playback(open_as_, mono, sample_rate, *gate_, server_deadline());
  }

 private:
  std::shared_ptr<pulse::ConnectGate> gate_;
  Kind kind_;
  DeviceEntry entry_;
  // Listed devices carry their server name here. Default devices carry none, so the server picks
  // its default when the stream is opened, even if that changed after the snapshot.
  std::optional<std::string> open_as_;
};

// Returns a reference into the snapshot so that callers can move entries out. The snapshot must
// outlive its use.
std::vector<DeviceEntry>& entries_of(DeviceSnapshot& snapshot, Kind kind) {
  return kind == Kind::Source ? snapshot.sources : snapshot.sinks;
}

// A failed snapshot is returned as an error, while a server without matching devices gives an
// empty list.
Result<std::vector<std::unique_ptr<AudioDevice>>> devices_of(
    const std::shared_ptr<pulse::ConnectGate>& gate, Kind kind) {
  auto snapshot = pulse::read_device_snapshot(*gate, server_deadline());
  if (!snapshot) return Err(std::move(snapshot).error());
  std::vector<std::unique_ptr<AudioDevice>> out;
  for (auto& entry : entries_of(*snapshot, kind)) {
    if (entry.channels == 0) continue;
    // Copied before the entry is moved into the device, because both are needed there.
    std::string open_as = entry.server_name;
    out.push_back(std::make_unique<PulseDevice>(gate, kind, std::move(entry), std::move(open_as)));
  }
  return out;
}

// The server's default device of a kind, described by its entry when the server lists it.
Result<std::unique_ptr<AudioDevice>> default_of(const std::shared_ptr<pulse::ConnectGate>& gate,
                                                Kind kind) {
  auto snapshot = pulse::read_device_snapshot(*gate, server_deadline());
  // An unreachable server is its own failure, not a server without a default device.
  if (!snapshot) return Err(std::move(snapshot).error());
  const std::string& wanted =
      kind == Kind::Source ? snapshot->default_source : snapshot->default_sink;
  if (wanted.empty()) return std::unique_ptr<AudioDevice>();
  auto& entries = entries_of(*snapshot, kind);
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const DeviceEntry& e) { return e.server_name == wanted; });
  DeviceEntry entry;
  if (it != entries.end()) {
    entry = std::move(*it);
  } else {
    entry = snapshot->server_format;
    entry.server_name = entry.description = entry.name = wanted;
  }
  return std::unique_ptr<AudioDevice>(
      std::make_unique<PulseDevice>(gate, kind, std::move(entry), std::nullopt));
}

class PulseAudioSystem final : public AudioSystem {
 public:
  Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
    return devices_of(gate_, Kind::Source);
  }
  Result<std::unique_ptr<AudioDevice>> default_input_device() override {
    return default_of(gate_, Kind::Source);
  }
  Result<std::vector<std::unique_ptr<AudioDevice>>> output_devices() override {
    return devices_of(gate_, Kind::Sink);
  }
  Result<std::unique_ptr<AudioDevice>> default_output_device() override {
    return default_of(gate_, Kind::Sink);
  }

 private:
  // Shared with the devices handed out, which may outlive this object.
  std::shared_ptr<pulse::ConnectGate> gate_ = std::make_shared<pulse::ConnectGate>();
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio_system() {
  return std::make_shared<PulseAudioSystem>();
}

}  // namespace quillor::platform
