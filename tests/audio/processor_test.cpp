#include "audio/audio_processor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "audio_test_support.hpp"

namespace quillor::audio {
namespace {

using test::RecordingSink;

std::int16_t pcm(float v) {
  return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

// The level the processor reports for a frame whose samples are `frame`, computed in the same
// float order (sum in sample order, then divide, then square root).
float level_of(const std::vector<float>& frame) {
  float sum = 0.0f;
  for (float s : frame) sum += s * s;
  return std::min(1.0f, std::sqrt(sum / 320.0f) * 10.0f);
}

struct Fixture {
  explicit Fixture(std::uint32_t rate, ProcessingStages stages = {}, float gain_value = 1.0f)
      : clock(io),
        gain(std::make_shared<GainCell>(gain_value)),
        processor(rate, gain, sink, stages, clock) {}
  boost::asio::io_context io;
  ManualClock clock;
  std::shared_ptr<GainCell> gain;
  RecordingSink sink;
  AudioProcessor processor;
};

// Exactly representable ramps, so that interpolated values are exact too.
float ramp(std::size_t i) {
  return static_cast<float>(i + 1) / 1024.0f;
}

std::vector<float> ramp_block(std::size_t first, std::size_t n) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(ramp(first + i));
  return out;
}

TEST(AudioProcessorResampler, ConvertsEveryRateToTheExpectedSamples) {
  struct Row {
    const char* name;
    std::uint32_t rate;
    std::vector<std::size_t> blocks;             // sizes, fed as one continuous ramp
    std::function<float(std::size_t)> expected;  // output sample k
    double position_after_first;
  };
  const std::vector<Row> rows = {
      {"16 kHz passes every sample through",
       16000,
       {200, 130},
       [](std::size_t k) { return ramp(k); },
       0.0},
      // Step 3: every third sample; a 512-sample block yields x[0], x[3], ..., x[510] and the
      // next block starts with its x[1].
      {"48 kHz keeps every third sample",
       48000,
       {512, 512},
       [](std::size_t k) { return ramp(3 * k); },
       1.0},
      // Step 0.5: midpoints, across the block border with the previous block's last sample.
      {"8 kHz interpolates between neighbours",
       8000,
       {100, 100},
       [](std::size_t k) { return static_cast<float>(k + 2) / 2048.0f; },
       -0.5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(row.rate);
    std::size_t fed = 0;
    for (std::size_t b = 0; b < row.blocks.size(); ++b) {
      const auto block = ramp_block(fed, row.blocks[b]);
      f.processor.process_audio_block(block);
      fed += row.blocks[b];
      if (b == 0) {
        EXPECT_DOUBLE_EQ(f.processor.position(), row.position_after_first);
      }
    }
    const auto frames = f.sink.frames();
    ASSERT_EQ(frames.size(), 1u);
    for (std::size_t k = 0; k < FRAME_SAMPLES; ++k) {
      ASSERT_EQ(frames[0][k], pcm(row.expected(k))) << "sample " << k;
    }
  }
}

TEST(AudioProcessorResampler, EmptyBlockChangesNothing) {
  Fixture f(48000);
  f.processor.process_audio_block(ramp_block(0, 10));
  const double position = f.processor.position();
  f.processor.process_audio_block({});
  EXPECT_EQ(f.processor.position(), position);
  EXPECT_EQ(f.processor.last_input(), ramp(9));
  EXPECT_TRUE(f.sink.sent.empty());
}

TEST(AudioProcessorDownmix, AveragesChannelGroupsAndDropsAnIncompleteOne) {
  // Stereo at 48 kHz: (L + R) / 2, then every third mono sample.
  Fixture f(48000);
  std::vector<float> interleaved;
  for (std::size_t i = 0; i < 960; ++i) {
    interleaved.push_back(static_cast<float>(i + 1) / 4096.0f);
    interleaved.push_back(static_cast<float>(i + 1) / 2048.0f);
  }
  interleaved.push_back(0.9f);  // half a group: dropped
  f.processor.downmix_to_mono(interleaved, 2);
  const auto frames = f.sink.frames();
  ASSERT_EQ(frames.size(), 1u);
  for (std::size_t k = 0; k < FRAME_SAMPLES; ++k) {
    ASSERT_EQ(frames[0][k], pcm(static_cast<float>(3 * (3 * k + 1)) / 8192.0f)) << k;
  }
  EXPECT_EQ(f.processor.buffered_samples(), 0u);
}

TEST(AudioProcessorGain, ClampsOnlyWhenTheGainDiffersFromOne) {
  struct Row {
    const char* name;
    float gain;
    std::vector<float> input;    // one 16 kHz frame
    std::vector<float> applied;  // what the frame holds after the gain
  };
  std::vector<float> loud(320, 0.0f);
  loud[0] = 1.5f;
  loud[1] = 0.25f;
  loud[2] = -0.3f;
  std::vector<float> doubled(320, 0.0f);
  doubled[0] = 1.0f;  // 3.0 clamped
  doubled[1] = 0.5f;
  doubled[2] = -0.6f;
  const std::vector<Row> rows = {
      // Unclamped: the level sees 1.5, the 16-bit conversion clamps it.
      {"gain 1.0 leaves samples beyond full scale", 1.0f, loud, loud},
      {"gain one float epsilon from 1 counts as 1", 1.0f + std::numeric_limits<float>::epsilon(),
       loud, loud},
      {"gain 2.0 doubles and clamps", 2.0f, loud, doubled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f(16000, {}, row.gain);
    f.processor.process_audio_block(row.input);
    ASSERT_EQ(f.sink.sent.size(), 2u);
    EXPECT_FLOAT_EQ(f.sink.levels().at(0), level_of(row.applied));
    const auto frame = f.sink.frames().at(0);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(frame[k], pcm(row.applied[k])) << k;
  }
}

TEST(AudioProcessorGain, ChangeTakesEffectFromTheNextBlock) {
  Fixture f(16000);
  const std::vector<float> block(320, 0.25f);
  f.processor.process_audio_block(block);
  f.gain->store(0.5f);
  f.processor.process_audio_block(block);
  const auto frames = f.sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][0], pcm(0.25f));
  EXPECT_EQ(frames[1][0], pcm(0.125f));
}

TEST(AudioProcessorFrames, ConvertsByTruncationTowardZero) {
  Fixture f(16000);
  std::vector<float> block(320, 0.0f);
  block[0] = -1.0f;
  block[1] = 1.0f;
  block[2] = 0.5f;   // 16383.5 -> 16383
  block[3] = -0.5f;  // -16383.5 -> -16383
  block[4] = std::nanf("");
  block[5] = -2.0f;  // gain 1: unclamped until here
  f.processor.process_audio_block(block);
  const auto frame = f.sink.frames().at(0);
  EXPECT_EQ(frame[0], -32767);
  EXPECT_EQ(frame[1], 32767);
  EXPECT_EQ(frame[2], 16383);
  EXPECT_EQ(frame[3], -16383);
  EXPECT_EQ(frame[4], 0);
  EXPECT_EQ(frame[5], -32767);
}

TEST(AudioProcessorFrames, CarriesPartialFramesAcrossBlocks) {
  Fixture f(16000);
  f.processor.process_audio_block(ramp_block(0, 300));
  EXPECT_TRUE(f.sink.frames().empty());
  EXPECT_EQ(f.processor.buffered_samples(), 300u);
  f.processor.process_audio_block(ramp_block(300, 400));
  const auto frames = f.sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1][0], pcm(ramp(320)));
  EXPECT_EQ(f.processor.buffered_samples(), 60u);
}

TEST(AudioProcessorLevel, FirstFrameAlwaysReportsThenAtMostEvery33Ms) {
  Fixture f(16000);
  const std::vector<float> frame(320, 0.05f);
  // Milliseconds since start at which a frame arrives, and whether it carries a level.
  const std::vector<std::pair<int, bool>> steps = {
      {0, true}, {20, false}, {33, true}, {40, false}, {65, false}, {66, true}, {200, true}};
  int now = 0;
  for (const auto& [at, expect_level] : steps) {
    f.clock.advance(std::chrono::milliseconds(at - now));
    now = at;
    f.sink.sent.clear();
    f.processor.process_audio_block(frame);
    SCOPED_TRACE(at);
    if (expect_level) {
      ASSERT_EQ(f.sink.sent.size(), 2u);
      EXPECT_TRUE(f.sink.sent[0].is_level);  // the level comes before its frame
      EXPECT_FLOAT_EQ(f.sink.sent[0].level, level_of(frame));
      EXPECT_FALSE(f.sink.sent[1].is_level);
    } else {
      ASSERT_EQ(f.sink.sent.size(), 1u);
      EXPECT_FALSE(f.sink.sent[0].is_level);
    }
  }
}

TEST(AudioProcessorLevel, ClampsToOne) {
  Fixture f(16000);
  f.processor.process_audio_block(std::vector<float>(320, 0.5f));
  EXPECT_EQ(f.sink.levels().at(0), 1.0f);
}

// A quiet frame that can be told from the others by its first sample.
std::vector<float> quiet_frame(std::size_t j) {
  std::vector<float> frame(320, 0.0f);
  frame[0] = 0.001f * static_cast<float>(j + 1);  // RMS well below 0.01
  return frame;
}

TEST(AudioProcessorGate, FlushesThePreRollThenHangsOpenFor25QuietFrames) {
  Fixture f(16000, ProcessingStages{false, true});
  for (std::size_t j = 0; j < 40; ++j) f.processor.process_audio_block(quiet_frame(j));
  EXPECT_TRUE(f.sink.frames().empty());
  EXPECT_FALSE(f.sink.levels().empty());  // levels flow while the gate holds frames back
  EXPECT_EQ(f.processor.gate()->preroll_size(), 15u);

  f.sink.sent.clear();
  f.processor.process_audio_block(std::vector<float>(320, 0.5f));
  auto frames = f.sink.frames();
  ASSERT_EQ(frames.size(), 16u);
  for (std::size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(frames[i][0], pcm(quiet_frame(25 + i)[0])) << "pre-roll frame " << i;
  }
  EXPECT_EQ(frames[15][0], pcm(0.5f));

  f.sink.sent.clear();
  for (std::size_t j = 100; j < 126; ++j) f.processor.process_audio_block(quiet_frame(j));
  frames = f.sink.frames();
  ASSERT_EQ(frames.size(), 25u);
  EXPECT_EQ(frames.front()[0], pcm(quiet_frame(100)[0]));
  EXPECT_EQ(frames.back()[0], pcm(quiet_frame(124)[0]));
  EXPECT_FALSE(f.processor.gate()->is_open());
  EXPECT_EQ(f.processor.gate()->preroll_size(), 1u);  // the 26th starts the new pre-roll
}

TEST(AudioProcessorGate, ThresholdIsInclusive) {
  // Find the frame (one sample, the rest silent) whose RMS is exactly 0.01f, and the one just
  // below it.
  auto rms_of = [](float s) { return std::sqrt((s * s) / 320.0f); };
  float at = 0.1788854f;
  for (int i = 0; i < 1000 && rms_of(at) != GATE_THRESHOLD; ++i) {
    at = std::nextafter(at, rms_of(at) < GATE_THRESHOLD ? 1.0f : 0.0f);
  }
  ASSERT_EQ(rms_of(at), GATE_THRESHOLD);
  float below = at;
  while (rms_of(below) >= GATE_THRESHOLD) below = std::nextafter(below, 0.0f);

  struct Row {
    const char* name;
    float sample;
    bool opens;
  };
  for (const Row& row : {Row{"RMS equal to the threshold opens", at, true},
                         Row{"RMS just below stays closed", below, false}}) {
    SCOPED_TRACE(row.name);
    Fixture f(16000, ProcessingStages{false, true});
    std::vector<float> frame(320, 0.0f);
    frame[0] = row.sample;
    f.processor.process_audio_block(frame);
    EXPECT_EQ(f.processor.gate()->is_open(), row.opens);
    EXPECT_EQ(f.sink.frames().size(), row.opens ? 1u : 0u);
  }
}

TEST(AudioProcessorGate, WithoutGateSilenceIsSent) {
  Fixture f(16000);
  for (int i = 0; i < 5; ++i) f.processor.process_audio_block(std::vector<float>(320, 0.0f));
  EXPECT_EQ(f.sink.frames().size(), 5u);
}

TEST(AudioProcessorDenoise, WaitsFor160SamplesAndKeepsTheRate) {
  Fixture f(16000, ProcessingStages{true, false});
  f.processor.process_audio_block(std::vector<float>(100, 0.1f));
  EXPECT_TRUE(f.sink.sent.empty());  // no frame and no level
  EXPECT_EQ(f.processor.denoiser()->pending(), 100u);
  f.processor.process_audio_block(std::vector<float>(700, 0.1f));
  // 800 samples in: five suppressor chunks out, two frames of 320 and 160 left over.
  EXPECT_EQ(f.processor.denoiser()->pending(), 0u);
  EXPECT_EQ(f.sink.frames().size(), 2u);
  EXPECT_EQ(f.processor.buffered_samples(), 160u);
}

TEST(AudioProcessorDenoise, SuppressesSteadyNoise) {
  // Three seconds of white noise at 16 kHz: once the suppressor has learnt it, what comes out
  // is far quieter than what goes in.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> input(48000);
  for (auto& s : input) s = noise(rng);
  auto rms_of_last_second = [](const std::vector<AudioFrame>& frames) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = frames.size() - 50; i < frames.size(); ++i) {
      for (auto s : frames[i]) {
        sum += (s / 32767.0) * (s / 32767.0);
        ++n;
      }
    }
    return std::sqrt(sum / static_cast<double>(n));
  };
  Fixture plain(16000);
  Fixture denoised(16000, ProcessingStages{true, false});
  for (std::size_t i = 0; i < input.size(); i += 480) {
    std::span<const float> block(input.data() + i, 480);
    plain.processor.process_audio_block(block);
    denoised.processor.process_audio_block(block);
  }
  const double before = rms_of_last_second(plain.sink.frames());
  const double after = rms_of_last_second(denoised.sink.frames());
  EXPECT_NEAR(before, 0.05, 0.005);
  EXPECT_LT(after, before / 3.0) << "before " << before << " after " << after;
}

}  // namespace
}  // namespace quillor::audio
