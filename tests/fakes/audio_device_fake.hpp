#pragma once
// An audio device layer for tests. Devices are described up front; an input stream plays the
// described blocks, in any sample format and channel count, on a thread of its own (standing in
// for the audio system's callback thread), then takes further blocks and errors from the test.
// Playback is recorded instead of heard.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_system.hpp"

namespace quillor::fakes {

// True on a fake stream's thread while a handler processes a block, so that a test can count
// what the audio callback allocates.
inline thread_local bool fake_audio_in_block = false;

// One block of interleaved samples, as raw bytes of the stream's format.
struct FakeAudioBlock {
  std::vector<std::uint8_t> bytes;
  std::size_t samples = 0;  // interleaved sample count

  static FakeAudioBlock f32(const std::vector<float>& samples);
  static FakeAudioBlock i16(const std::vector<std::int16_t>& samples);
  static FakeAudioBlock u16(const std::vector<std::uint16_t>& samples);
};

struct FakeAudioDevice {
  std::optional<std::string> name;  // none: reading the name fails
  std::optional<std::string> description;
  // none: querying the default input configuration fails (the device still lists as input)
  std::optional<platform::InputConfig> input;
  bool has_input = true;
  bool has_output = false;
  std::optional<std::string> build_error;  // building the input stream fails with this text
  std::optional<std::string> start_error;  // starting it fails with this text
  std::optional<std::string> play_error;   // playing on it fails with this text
  // Runs inside build_input_stream before anything else, on the building thread (for example
  // to hold the opening back, or to throw).
  std::function<void()> on_build;
  // Played in order as soon as the stream starts.
  std::vector<FakeAudioBlock> blocks;
  // Reported as a stream error after the blocks above; the stream then delivers nothing more.
  std::optional<std::string> error_after_blocks;
};

struct FakePlayback {
  std::string device;
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  bool closed = false;
};

class FakeAudioSystem final : public platform::AudioSystem {
 public:
  FakeAudioSystem() = default;
  ~FakeAudioSystem() override;

  // Set up before use.
  std::vector<FakeAudioDevice> devices;
  std::optional<std::size_t> default_input;   // index into devices
  std::optional<std::size_t> default_output;  // index into devices
  // Asking for the devices, defaults included, fails with this text (the server is gone).
  std::optional<std::string> list_error;

  Result<std::vector<std::unique_ptr<platform::AudioDevice>>> input_devices() override;
  Result<std::unique_ptr<platform::AudioDevice>> default_input_device() override;
  Result<std::vector<std::unique_ptr<platform::AudioDevice>>> output_devices() override;
  Result<std::unique_ptr<platform::AudioDevice>> default_output_device() override;

  // The newest running input stream: queue a block or an error for it. False when none runs.
  bool feed(FakeAudioBlock block);
  bool fail_stream(std::string message);
  // Blocks handed to handlers so far, over all streams.
  std::size_t blocks_delivered() const;
  // Input streams built and not yet destroyed.
  std::size_t open_streams() const;
  std::size_t streams_built() const;
  // Waits (up to `timeout`) until `pred` holds, re-checking whenever a stream delivers, opens or
  // closes, or a playback is recorded.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

  std::vector<FakePlayback> playbacks() const;

 private:
  friend class FakeDevice;
  friend class FakeInputStream;
  friend class FakePlaybackHandle;
  struct StreamState;

  std::unique_ptr<platform::AudioDevice> make_device(std::size_t index);
  void changed_locked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
  std::vector<StreamState*> running_;
  std::size_t delivered_ = 0;
  std::size_t open_ = 0;
  std::size_t built_ = 0;
  std::vector<FakePlayback> playbacks_;
};

}  // namespace quillor::fakes
