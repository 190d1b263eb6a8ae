#pragma once
// Noise suppression of 16 kHz speech with the speech noise suppressor, which works on frames of
// 480 samples at 48 kHz in the 16-bit range: every 160 input samples are raised to 48 kHz by
// linear interpolation, suppressed, and every third output sample is kept.
//
// Thread contract: owned by one audio processor; not thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct SpeexPreprocessState_;

namespace quillor::audio {

inline constexpr std::size_t DENOISE_CHUNK_SAMPLES = 160;  // 10 ms at 16 kHz
inline constexpr std::size_t DENOISE_FRAME_SAMPLES = 480;  // 10 ms at 48 kHz

class Denoiser {
 public:
  Denoiser();

  // Replaces `out` with the suppressed samples of every complete chunk; the rest waits in
  // pending for the next call. Allocates nothing while `out` and pending have room.
  void process(std::span<const float> in, std::vector<float>& out);
  void reserve(std::size_t samples);

  std::size_t pending() const { return pending_.size(); }

 private:
  struct StateDeleter {
    void operator()(SpeexPreprocessState_* state) const;
  };
  void run_frame();

  std::vector<float> pending_;
  std::unique_ptr<SpeexPreprocessState_, StateDeleter> state_;
  std::array<float, DENOISE_FRAME_SAMPLES> input_{};
  std::array<float, DENOISE_FRAME_SAMPLES> output_{};
  std::array<std::int16_t, DENOISE_FRAME_SAMPLES> pcm_{};  // the suppressor's own sample type
  float previous_ = 0.0f;
};

}  // namespace quillor::audio
