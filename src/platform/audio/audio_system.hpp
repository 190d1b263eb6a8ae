#pragma once
// The audio device layer: input devices and their streams, and playback of short mono buffers.
//
// Thread contract: an AudioSystem and the devices it hands out may be used from any thread, by
// several threads at once. A stream belongs to the thread that built it, which starts and
// destroys it; its handler is called on the audio system's own threads (see InputHandler).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quillor::platform {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

constexpr std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
  }
  return "unknown";
}

constexpr std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I64:
    case SampleFormat::U64:
    case SampleFormat::F64:
      return 8;
  }
  return 0;
}

// A device's default input configuration.
struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
  friend bool operator==(const InputConfig&, const InputConfig&) = default;
};

// Receives one input stream's blocks and errors. The stream owns its handler and destroys it
// when the stream is closed; no call is made after that.
class InputHandler {
 public:
  virtual ~InputHandler() = default;
  // On the audio system's callback thread, one block at a time: `samples` points at `count`
  // interleaved samples in the stream's format. Must not lock, allocate, log or wait.
  virtual void on_input_data(const void* samples, std::size_t count) noexcept = 0;
  // On any of the audio system's threads. The stream has failed: no block starts after this
  // call (one already under way may still complete).
  virtual void on_stream_error(std::string_view message) noexcept = 0;
};

// A built input stream. Destroying it stops and closes it; no handler call is made after that.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Result<void> start() = 0;
};

// A sound being played. Destroying it lets the output finish what it was given (the samples and
// the silence after them), then closes it.
class Playback {
 public:
  virtual ~Playback() = default;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // The device's name, distinct from every other device of the same kind; the stored
  // microphone choice is this text.
  virtual Result<std::string> name() const = 0;
  // What the user sees for the device, when the layer knows it. Devices can share one; a
  // layer whose names used to be descriptions still finds a choice stored under one.
  virtual std::optional<std::string> description() const { return std::nullopt; }
  virtual Result<InputConfig> default_input_config() const = 0;
  // Builds (does not start) an input stream with the given configuration and the layer's
  // default buffer size. The error is the layer's own message.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(
      const InputConfig& config, std::unique_ptr<InputHandler> handler) = 0;
  // Opens the device for output and starts playing a copy of `mono` (32-bit float samples, one
  // channel, `sample_rate` Hz), converted to the device's own layout; silence follows its end.
  virtual Result<std::unique_ptr<Playback>> play(std::span<const float> mono,
                                                 std::uint32_t sample_rate) = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Devices that offer at least one input configuration, in the audio system's order.
  virtual Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() = 0;
  // The system default input device; null when the system names none. Fails, with the layer's
  // own message, when the audio system cannot be asked.
  virtual Result<std::unique_ptr<AudioDevice>> default_input_device() = 0;
  // Devices that can play sound, in the audio system's order.
  virtual Result<std::vector<std::unique_ptr<AudioDevice>>> output_devices() = 0;
  // The system default output device; null and failure as for the input device.
  virtual Result<std::unique_ptr<AudioDevice>> default_output_device() = 0;
};

}  // namespace quillor::platform
