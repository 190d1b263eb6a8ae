/*
 * Cuts input of any length into whole chunks: process queues samples in pending_, upsamples each
 * chunk into input_, lets run_frame pass it through the Speex state as 16-bit PCM, and picks the
 * result out of output_. The queue, the last input sample and the Speex state carry over between
 * calls, so one instance must be fed one continuous stream in order.
 */
#include "audio/denoiser.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "audio/audio_processor.hpp"

namespace quillor::audio {
namespace {

constexpr std::uint32_t kSuppressorRate = 48000;

std::int16_t to_pcm(float v) {
  // NaN would pass through clamp, and converting it to an integer is undefined behaviour.
  if (!(v == v)) return 0;  // not a number
  const float r = std::nearbyint(std::clamp(v, -32768.0f, 32767.0f));
  return static_cast<std::int16_t>(r);
}

}  // namespace

void Denoiser::StateDeleter::operator()(SpeexPreprocessState_* state) const {
  speex_preprocess_state_destroy(state);
}

Denoiser::Denoiser()
    : state_(speex_preprocess_state_init(static_cast<int>(DENOISE_FRAME_SAMPLES),
                                         static_cast<int>(kSuppressorRate))) {
  if (!state_) throw std::bad_alloc();
  spx_int32_t on = 1;
  spx_int32_t off = 0;
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  // Only the noise suppression: the level stays with the rest of the pipeline (voice detection
  // is off by default).
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state_.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);
  pending_.reserve(2 * DENOISE_CHUNK_SAMPLES);
}

void Denoiser::reserve(std::size_t samples) {
  // Fewer than DENOISE_CHUNK_SAMPLES samples are left over between calls, so one extra chunk of
  // room is enough for a call with `samples` new ones.
  pending_.reserve(samples + DENOISE_CHUNK_SAMPLES);
}

void Denoiser::process(std::span<const float> in, std::vector<float>& out) {
  out.clear();
  pending_.insert(pending_.end(), in.begin(), in.end());
  std::size_t offset = 0;
  while (pending_.size() - offset >= DENOISE_CHUNK_SAMPLES) {
    const float* chunk = pending_.data() + offset;
    for (std::size_t k = 0; k < DENOISE_CHUNK_SAMPLES; ++k) {
      const float c = chunk[k];
      const float p = previous_;
      // With p = 0 and c = 0.3 the three values are 0.1, 0.2 and 0.3 before scaling. The input
      // sample lands on the third position, the one the output loop reads back.
      input_[3 * k] = (p + (c - p) / 3.0f) * SAMPLE_SCALE;
      input_[3 * k + 1] = (p + 2.0f * (c - p) / 3.0f) * SAMPLE_SCALE;
      input_[3 * k + 2] = c * SAMPLE_SCALE;
      previous_ = c;
    }
    run_frame();
    for (std::size_t k = 0; k < DENOISE_CHUNK_SAMPLES; ++k) {
      out.push_back(std::clamp(output_[3 * k + 2] / SAMPLE_SCALE, -1.0f, 1.0f));
    }
    offset += DENOISE_CHUNK_SAMPLES;
  }
  // Erased once after the loop, so the remainder moves only once: 400 queued samples give 320 out
  // and leave 80.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void Denoiser::run_frame() {
  for (std::size_t i = 0; i < DENOISE_FRAME_SAMPLES; ++i) pcm_[i] = to_pcm(input_[i]);
  speex_preprocess_run(state_.get(), pcm_.data());  // its voice-activity answer is not used
  for (std::size_t i = 0; i < DENOISE_FRAME_SAMPLES; ++i) output_[i] = static_cast<float>(pcm_[i]);
}

}  // namespace quillor::audio
