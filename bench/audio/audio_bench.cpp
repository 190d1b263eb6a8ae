// Cost of the audio pipeline per second of microphone audio, on one core, as a fraction of
// real time. Prints one line per figure: "<figure>: <value> <unit>".

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio/denoiser.hpp"
#include "audio/message_ring.hpp"
#include "runtime/clock.hpp"
#include "runtime/queue.hpp"

namespace {

using namespace quillor;
using namespace quillor::audio;

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kChannels = 2;
constexpr std::size_t kBlockFrames = 480;  // 10 ms, as the device layer delivers
constexpr int kSeconds = 60;
constexpr int kRuns = 5;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Speech-band tones over noise, quiet stretches between: the gate opens and closes.
std::vector<float> make_input() {
  std::mt19937 rng(42);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out(static_cast<std::size_t>(kRate) * kChannels);
  for (std::size_t i = 0; i < kRate; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(kRate);
    const bool voiced = (i / 12000) % 2 == 0;
    const float v = voiced ? 0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 220.0f * t) +
                                 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 1250.0f * t)
                           : 0.0f;
    out[2 * i] = v + noise(rng);
    out[2 * i + 1] = v + noise(rng);
  }
  return out;
}

// Keeps the work observable to the optimiser.
volatile double g_observed = 0;

class CountingSink final : public AudioSink {
 public:
  void send_level(float level) override { sum += level; }
  void send_frame(const AudioFrame& frame) override { sum += frame[0]; }
  double sum = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Fraction of real time spent processing kSeconds of 48 kHz stereo audio in 10 ms blocks.
double process_fraction(const std::vector<float>& second, ProcessingStages stages) {
  std::vector<double> runs;
  SteadyClock clock;
  for (int r = 0; r < kRuns; ++r) {
    CountingSink sink;
    auto gain = std::make_shared<GainCell>(1.5f);
    AudioProcessor processor(kRate, gain, sink, stages, clock);
    processor.reserve(kBlockFrames);
    const double start = thread_cpu_seconds();
    for (int s = 0; s < kSeconds; ++s) {
      for (std::size_t i = 0; i < second.size(); i += kBlockFrames * kChannels) {
        processor.downmix_to_mono(
            std::span<const float>(second.data() + i, kBlockFrames * kChannels), kChannels);
      }
    }
    runs.push_back((thread_cpu_seconds() - start) / kSeconds);
    g_observed = g_observed + sink.sum;
  }
  return median(runs);
}

double denoise_frame_us() {
  Denoiser denoiser;
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> in(16000);
  for (auto& s : in) s = noise(rng);
  std::vector<float> out;
  out.reserve(in.size() + DENOISE_CHUNK_SAMPLES);
  const double start = thread_cpu_seconds();
  constexpr int kRepeats = 30;
  for (int r = 0; r < kRepeats; ++r) {
    denoiser.process(in, out);
    g_observed = g_observed + out[0];
  }
  const double frames = kRepeats * 100.0;
  return (thread_cpu_seconds() - start) / frames * 1e6;
}

// The capture thread's share: every frame and level of a second taken out of the ring and put
// into the controller's channel (50 frames and about 30 levels).
double forward_fraction() {
  MessageRing ring(512);
  auto [tx, rx] = make_queue<AudioMessage>();
  AudioFrame frame{};
  std::vector<double> runs;
  for (int r = 0; r < kRuns; ++r) {
    const double start = thread_cpu_seconds();
    for (int s = 0; s < kSeconds; ++s) {
      for (int i = 0; i < 50; ++i) {
        if (i % 5 != 4) ring.push_level(0.5f);  // levels at most every 33 ms
        ring.push_frame(frame);
        ring.drain([&](const MessageRing::Slot& slot) {
          if (slot.kind == MessageRing::Slot::Kind::Level) {
            tx.send(AudioMessage{AudioMessage::Level{slot.level}});
          } else {
            tx.send(AudioMessage{AudioMessage::Frame{slot.frame}});
          }
        });
      }
      while (rx.try_receive()) {
      }
    }
    runs.push_back((thread_cpu_seconds() - start) / kSeconds);
  }
  return median(runs);
}

}  // namespace

int main() {
  const auto second = make_input();
  std::printf("process_48k_stereo: %.4f %% of real time\n",
              100.0 * process_fraction(second, {false, false}));
  std::printf("process_48k_stereo_gate: %.4f %% of real time\n",
              100.0 * process_fraction(second, {false, true}));
  std::printf("process_48k_stereo_denoise: %.4f %% of real time\n",
              100.0 * process_fraction(second, {true, false}));
  std::printf("process_48k_stereo_denoise_gate: %.4f %% of real time\n",
              100.0 * process_fraction(second, {true, true}));
  std::printf("denoise_frame: %.2f us\n", denoise_frame_us());
  std::printf("forward_to_channel: %.4f %% of real time\n", 100.0 * forward_fraction());
  return 0;
}
