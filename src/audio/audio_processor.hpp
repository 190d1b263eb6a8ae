#pragma once
// Turns microphone blocks of any rate and channel count into 20 ms frames of 16 kHz mono audio
// with levels, gain, optional noise suppression and the silence gate.
//
// Thread contract: one processor per capture, owned and called by the audio callback alone
// (never locked). Its only shared inputs are the gain cell (read atomically once per block) and
// the sink. After reserve(), blocks up to the reserved size allocate nothing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_message.hpp"
#include "audio/denoiser.hpp"
#include "runtime/clock.hpp"

namespace quillor::audio {

inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;
inline constexpr std::chrono::milliseconds LEVEL_INTERVAL{33};
inline constexpr float LEVEL_GAIN = 10.0f;
inline constexpr float SAMPLE_SCALE = 32767.0f;
inline constexpr float GATE_THRESHOLD = 0.01f;
inline constexpr std::uint32_t GATE_HANG_FRAMES = 25;
inline constexpr std::size_t GATE_PREROLL_FRAMES = 15;

// Where the processor's output goes. Called on the audio callback thread: an implementation
// must not lock, allocate, log or wait.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void send_level(float level) = 0;
  virtual void send_frame(const AudioFrame& frame) = 0;
};

// Holds silence back in toggle mode: quiet frames wait in a short pre-roll until speech opens
// the gate, and the gate stays open for a hang time after the last loud frame.
class NoiseGate {
 public:
  void process(const AudioFrame& frame, float rms, AudioSink& sink);

  bool is_open() const { return open_; }
  std::size_t preroll_size() const { return preroll_count_; }

 private:
  void push_preroll(const AudioFrame& frame);

  // A ring of the newest quiet frames, oldest at preroll_head_.
  std::array<AudioFrame, GATE_PREROLL_FRAMES> preroll_{};
  std::size_t preroll_head_ = 0;
  std::size_t preroll_count_ = 0;
  float threshold_ = GATE_THRESHOLD;
  std::uint32_t hang_ = GATE_HANG_FRAMES;
  std::uint32_t hang_left_ = 0;
  bool open_ = false;
};

struct ProcessingStages {
  bool noise_suppression = false;
  bool gate = false;
};

class AudioProcessor {
 public:
  // `clock` times the level interval and must outlive the processor.
  AudioProcessor(std::uint32_t input_rate, std::shared_ptr<const GainCell> gain, AudioSink& sink,
                 ProcessingStages stages, const Clock& clock);

  // Sizes the working buffers for blocks of up to `frames` input frames.
  void reserve(std::size_t frames);

  // Averages each complete group of `channels` interleaved samples into one and processes the
  // result.
  void downmix_to_mono(std::span<const float> samples, std::size_t channels);
  // Resamples to 16 kHz, applies the gain, suppresses noise, cuts frames, measures levels and
  // gates; sends what results into the sink.
  void process_audio_block(std::span<const float> mono);

  // Carried state, for tests.
  double position() const { return position_; }
  std::optional<float> last_input() const { return last_input_; }
  std::size_t buffered_samples() const { return frame_buffer_.size(); }
  const NoiseGate* gate() const { return gate_ ? &*gate_ : nullptr; }
  const Denoiser* denoiser() const { return denoiser_ ? &*denoiser_ : nullptr; }

 private:
  void resample(std::span<const float> x);
  void apply_gain();
  void cut_frames(std::span<const float> samples);

  double input_rate_;
  double output_rate_ = TARGET_SAMPLE_RATE;
  double position_ = 0.0;
  std::optional<float> last_input_;
  std::shared_ptr<const GainCell> gain_;
  std::optional<Denoiser> denoiser_;
  std::optional<NoiseGate> gate_;
  const Clock& clock_;
  Clock::time_point last_level_time_;
  AudioSink& sink_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<float> denoised_;
  std::vector<float> frame_buffer_;
};

}  // namespace quillor::audio
