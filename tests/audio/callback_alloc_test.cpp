// The audio callback must not allocate once the stream runs. The fake device marks its thread
// while a block is processed; the replaced operator new counts what is allocated meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>

#include "audio/capture.hpp"
#include "audio_test_support.hpp"
#include "fakes/audio_device_fake.hpp"

namespace {
// Atomic because operator new runs on whichever thread allocates, while the test thread resets and
// reads the count.
std::atomic<std::size_t> g_block_allocations{0};
}

// The replacements pair malloc with free; the compiler cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  // Allocations outside a block, such as the test's own vectors, pass uncounted.
  if (quillor::fakes::fake_audio_in_block) g_block_allocations.fetch_add(1);
  // malloc(0) may return null, which would be mistaken for exhausted memory; asking for one byte
  // avoids that.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  // Forwarding counts an array allocation once, in the scalar form.
  return ::operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace quillor::audio {
namespace {

using fakes::FakeAudioBlock;
using platform::SampleFormat;

TEST(AudioCaptureCallback, AllocatesNothingWhileProcessingBlocks) {
  struct Row {
    const char* name;
    platform::InputConfig config;
    std::size_t block_frames;
    bool noise_suppression;
    bool gate;
  };
  const std::vector<Row> rows = {
      {"48 kHz stereo F32, suppression and gate", {2, 48000, SampleFormat::F32}, 480, true, true},
      {"44.1 kHz mono I16, gate", {1, 44100, SampleFormat::I16}, 441, false, true},
      {"8 kHz mono U16, suppression", {1, 8000, SampleFormat::U16}, 512, true, false},
      {"16 kHz stereo F32, large blocks", {2, 16000, SampleFormat::F32}, 8192, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto audio = std::make_shared<fakes::FakeAudioSystem>();
    fakes::FakeAudioDevice mic;
    mic.name = "Mic";
    mic.input = row.config;
    // Two seconds of alternating tone bursts and silence: the gate opens and closes.
    const std::size_t samples = row.block_frames * row.config.channels;
    // The division rounds down, so one more block makes sure of two seconds: 16000 Hz with 8192
    // frames gives 32000 / 8192 = 3, plus 1, which is 4 blocks.
    const std::size_t blocks = 2 * row.config.sample_rate / row.block_frames + 1;
    for (std::size_t b = 0; b < blocks; ++b) {
      // Twenty loud blocks, then twenty silent ones. At 480 frames and 48 kHz each stretch lasts
      // 0.2 s; the row with 4 large blocks stays loud throughout.
      const bool loud = (b / 20) % 2 == 0;
      std::vector<float> f(samples);
      for (std::size_t i = 0; i < samples; ++i) {
        // The phase counts on from block to block, so the tone has no jump at a block boundary.
        f[i] = loud ? 0.3f * std::sin(static_cast<float>(b * samples + i) * 0.05f) : 0.0f;
      }
      if (row.config.format == SampleFormat::F32) {
        mic.blocks.push_back(FakeAudioBlock::f32(f));
      } else if (row.config.format == SampleFormat::I16) {
        std::vector<std::int16_t> s;
        for (float v : f) s.push_back(static_cast<std::int16_t>(v * 32767.0f));
        mic.blocks.push_back(FakeAudioBlock::i16(s));
      } else {
        std::vector<std::uint16_t> s;
        // Unsigned silence is the midpoint 32768, and the peak 0.3 becomes about 42598.
        for (float v : f) s.push_back(static_cast<std::uint16_t>(v * 32767.0f + 32768.0f));
        mic.blocks.push_back(FakeAudioBlock::u16(s));
      }
    }
    audio->devices = {mic};
    audio->default_input = 0;

    auto [tx, rx] = make_queue<AudioMessage>();
    // Reset for each row, so that a count belongs to the row named in the trace.
    g_block_allocations = 0;
    auto capture =
        start_audio_capture(audio, CaptureOptions{std::nullopt, row.noise_suppression, row.gate},
                            std::make_shared<GainCell>(1.5f), std::move(tx));
    ASSERT_TRUE(capture.ok()) << capture.error().chain();
    // Stopping earlier could leave blocks unprocessed, and their allocations would go unnoticed.
    ASSERT_TRUE(audio->wait_until([&] { return audio->blocks_delivered() == blocks; }));
    capture->stop();
    EXPECT_EQ(g_block_allocations.load(), 0u);
    // Guards against a count of zero because nothing ran. Two seconds at 16 kHz make about 100
    // frames of 320 samples, so 50 leaves ample margin.
    EXPECT_GT(test::collect(rx).frames().size(), 50u);
  }
}

}  // namespace
}  // namespace quillor::audio
