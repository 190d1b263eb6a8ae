/*
 * Runs each microphone block through averaging, linear resampling, gain, optional denoising and
 * frame cutting, then sends frames to the sink directly or through the gate. The resampler's
 * position and last sample, the partial frame and the gate's ring carry over between blocks, so
 * blocks must arrive in order. Levels go out even while the gate holds frames back.
 */
#include "audio/audio_processor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillor::audio {

void NoiseGate::process(const AudioFrame& frame, float rms, AudioSink& sink) {
  const bool loud = rms >= threshold_;  // false for a frame that is not a number
  if (loud) {
    // Each loud frame refills the hang: after the last one, 25 quiet frames still pass, and the
    // 26th closes the gate and starts the pre-roll.
    hang_left_ = hang_;
    if (!open_) {
      open_ = true;
      // Oldest first and ahead of the current frame, so the sink gets up to 15 held frames (300
      // ms) in the order they were captured.
      for (std::size_t i = 0; i < preroll_count_; ++i) {
        sink.send_frame(preroll_[(preroll_head_ + i) % preroll_.size()]);
      }
      preroll_head_ = 0;
      preroll_count_ = 0;
    }
    sink.send_frame(frame);
    return;
  }
  if (open_) {
    if (hang_left_ > 0) {
      --hang_left_;
      sink.send_frame(frame);
      return;
    }
    open_ = false;
  }
  push_preroll(frame);
}

void NoiseGate::push_preroll(const AudioFrame& frame) {
  if (preroll_count_ == preroll_.size()) {
    // Full: the newest frame takes the oldest one's place.
    preroll_[preroll_head_] = frame;
    preroll_head_ = (preroll_head_ + 1) % preroll_.size();
    return;
  }
  preroll_[(preroll_head_ + preroll_count_) % preroll_.size()] = frame;
  ++preroll_count_;
}

// The level time starts one interval back so that the first frame already reports a level.
AudioProcessor::AudioProcessor(std::uint32_t input_rate, std::shared_ptr<const GainCell> gain,
                               AudioSink& sink, ProcessingStages stages, const Clock& clock)
    : input_rate_(static_cast<double>(input_rate)),
      gain_(std::move(gain)),
      clock_(clock),
      last_level_time_(clock.now() - LEVEL_INTERVAL),
      sink_(sink) {
  if (stages.noise_suppression) denoiser_.emplace();
  if (stages.gate) gate_.emplace();
  reserve(1024);
}

void AudioProcessor::reserve(std::size_t frames) {
  // Below 16 kHz the resampler makes more samples than it takes (2 per input at 8 kHz).
  const double ratio = std::max(1.0, output_rate_ / std::max(1.0, input_rate_));
  // The 2 spare samples cover the truncated product and the extra output a carried position can
  // cause.
  const auto out = static_cast<std::size_t>(static_cast<double>(frames) * ratio) + 2;
  mono_.reserve(frames);
  resampled_.reserve(out);
  denoised_.reserve(out + DENOISE_CHUNK_SAMPLES);
  frame_buffer_.reserve(out + DENOISE_CHUNK_SAMPLES + FRAME_SAMPLES);
  if (denoiser_) denoiser_->reserve(out);
}

void AudioProcessor::downmix_to_mono(std::span<const float> samples, std::size_t channels) {
  if (channels < 2) {
    process_audio_block(samples);
    return;
  }
  const std::size_t groups = samples.size() / channels;
  const float divisor = static_cast<float>(channels);
  mono_.clear();
  for (std::size_t g = 0; g < groups; ++g) {
    const float* group = samples.data() + g * channels;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += group[c];
    mono_.push_back(sum / divisor);
  }
  process_audio_block(mono_);
}

void AudioProcessor::process_audio_block(std::span<const float> mono) {
  resample(mono);
  // Gain precedes frame cutting, so levels and the gate see amplified samples: without denoising,
  // an rms of 0.006 at gain 2 becomes 0.012 and opens the gate.
  apply_gain();
  if (denoiser_) {
    denoiser_->process(resampled_, denoised_);
    cut_frames(denoised_);
  } else {
    cut_frames(resampled_);
  }
}

void AudioProcessor::resample(std::span<const float> x) {
  resampled_.clear();
  const std::size_t n = x.size();
  if (n == 0) return;
  if (std::abs(input_rate_ - output_rate_) < std::numeric_limits<double>::epsilon()) {
    resampled_.insert(resampled_.end(), x.begin(), x.end());
    return;
  }
  const double step = input_rate_ / output_rate_;
  const double last_index = static_cast<double>(n - 1);
  while (position_ <= last_index) {
    float out;
    if (position_ < 0.0) {
      // Between the previous block's last sample and this block's first.
      const float l = last_input_.value_or(x[0]);
      const auto w = static_cast<float>(position_ + 1.0);
      out = l + (x[0] - l) * w;
    } else {
      const auto i = static_cast<std::size_t>(std::floor(position_));
      // At exactly the last sample i + 1 would be out of range; the weight is 0 there, so reusing
      // that sample changes nothing.
      const std::size_t j = std::min(i + 1, n - 1);
      const auto w = static_cast<float>(position_ - static_cast<double>(i));
      out = x[i] + (x[j] - x[i]) * w;
    }
    resampled_.push_back(out);
    position_ += step;
  }
  // Rebases the position onto the next block; it stays above -1. At 8 kHz the step is 0.5: a block
  // of 2 samples gives outputs at 0, 0.5 and 1 and leaves 1.5 - 2 = -0.5, so the next block starts
  // midway between this last sample and its own first.
  position_ -= static_cast<double>(n);
  last_input_ = x[n - 1];
}

void AudioProcessor::apply_gain() {
  const float g = gain_->load(std::memory_order_relaxed);
  // The negated comparison also catches a NaN gain, which leaves the block unchanged just as a
  // gain of 1 does.
  if (!(std::abs(g - 1.0f) > std::numeric_limits<float>::epsilon()) || resampled_.empty()) return;
  for (float& s : resampled_) s = std::clamp(s * g, -1.0f, 1.0f);
}

void AudioProcessor::cut_frames(std::span<const float> samples) {
  frame_buffer_.insert(frame_buffer_.end(), samples.begin(), samples.end());
  std::size_t offset = 0;
  AudioFrame pcm;
  // With 100 samples left over and 400 new ones, one frame is cut and 180 wait for the next block.
  while (frame_buffer_.size() - offset >= FRAME_SAMPLES) {
    const float* frame = frame_buffer_.data() + offset;
    float sum = 0.0f;
    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) sum += frame[i] * frame[i];
    const float rms = std::sqrt(sum / static_cast<float>(FRAME_SAMPLES));

    const Clock::time_point now = clock_.now();
    if (now - last_level_time_ >= LEVEL_INTERVAL) {
      last_level_time_ = now;
      // An rms of 0.05 shows as 0.5. The argument order matters: max(0, NaN) yields 0, so a NaN
      // frame reports silence.
      sink_.send_level(std::min(1.0f, std::max(0.0f, rms * LEVEL_GAIN)));
    }

    for (std::size_t i = 0; i < FRAME_SAMPLES; ++i) {
      const float s = frame[i];
      // clamp would let NaN through, and converting that to an integer is undefined.
      pcm[i] = std::isnan(s) ? std::int16_t{0}
                             : static_cast<std::int16_t>(std::clamp(s, -1.0f, 1.0f) * SAMPLE_SCALE);
    }
    if (gate_) {
      gate_->process(pcm, rms, sink_);
    } else {
      sink_.send_frame(pcm);
    }
    offset += FRAME_SAMPLES;
  }
  // Erasing once after the loop moves the remainder a single time, not once per frame.
  frame_buffer_.erase(frame_buffer_.begin(),
                      frame_buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace quillor::audio
