#include "audio/capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "audio_test_support.hpp"
#include "fakes/audio_device_fake.hpp"

namespace quillor::audio {
namespace {

using fakes::FakeAudioBlock;
using fakes::FakeAudioDevice;
using fakes::FakeAudioSystem;
using platform::InputConfig;
using platform::SampleFormat;
using test::collect;
using test::Collected;

// Already at the output rate and channel count, so 320 input samples make exactly one frame.
constexpr InputConfig kMono16k{1, 16000, SampleFormat::F32};

FakeAudioDevice mic(std::string name, InputConfig config = kMono16k) {
  FakeAudioDevice d;
  d.name = std::move(name);
  d.input = config;
  return d;
}

// The expected conversion to 16 bits: clamp, scale, then cut toward zero. 0.75 gives 24575.25 and
// so 24575; -1 gives -32767, so -32768 cannot occur.
std::int16_t pcm(float v) {
  return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

// The fake system, the shared gain and the receiving end for one test. The gain stays reachable
// here so that a test can change it while a capture runs.
struct Harness {
  std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>();
  std::shared_ptr<GainCell> gain = std::make_shared<GainCell>(1.0f);
  Receiver<AudioMessage> rx;

  // The sender is moved into the capture and none is kept here; otherwise collect() would not see
  // the channel close. Each call replaces `rx`, so after a second start the first capture's
  // messages can no longer be read.
  Result<CaptureHandle> start(CaptureOptions options = {}) {
    auto [tx, receiver] = make_queue<AudioMessage>();
    rx = std::move(receiver);
    return start_audio_capture(audio, std::move(options), gain, std::move(tx));
  }
};

TEST(AudioCaptureStart, OpeningFailuresReachTheCaller) {
  struct Row {
    const char* name;
    std::function<void(FakeAudioSystem&)> setup;
    std::optional<std::string> device;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a named device that is not connected; the default is not tried",
       [](FakeAudioSystem& a) {
         a.devices = {mic("Built-in")};
         a.default_input = 0;
       },
       "USB Mic", "audio capture failed to start: selected microphone not found: USB Mic"},
      {"names compare exactly: case", [](FakeAudioSystem& a) { a.devices = {mic("usb mic")}; },
       "USB Mic", "audio capture failed to start: selected microphone not found: USB Mic"},
      {"names compare exactly: a trailing space",
       [](FakeAudioSystem& a) { a.devices = {mic("USB Mic")}; }, "USB Mic ",
       "audio capture failed to start: selected microphone not found: USB Mic "},
      {"the first device of the name is taken",
       [](FakeAudioSystem& a) {
         a.devices = {mic("USB Mic", {1, 48000, SampleFormat::I32}), mic("USB Mic")};
       },
       "USB Mic", "audio capture failed to start: unsupported input sample format: I32"},
      {"no default input device", [](FakeAudioSystem& a) { a.devices = {mic("USB Mic")}; },
       std::nullopt, "audio capture failed to start: no default input device"},
      {"an audio server that cannot be asked is named, not taken for one without a default",
       [](FakeAudioSystem& a) {
         a.devices = {mic("USB Mic")};
         a.default_input = 0;
         a.list_error = "connecting to the audio server: Connection refused";
       },
       std::nullopt,
       "audio capture failed to start: connecting to the audio server: Connection refused"},
      {"the device list cannot be read; only the outermost message is kept",
       [](FakeAudioSystem& a) { a.list_error = "server gone"; }, "USB Mic",
       "audio capture failed to start: listing input devices"},
      {"no default input configuration",
       [](FakeAudioSystem& a) {
         a.devices = {mic("USB Mic")};
         a.devices[0].input.reset();
         a.default_input = 0;
       },
       std::nullopt, "audio capture failed to start: querying default input config"},
      {"unsupported format",
       [](FakeAudioSystem& a) {
         a.devices = {mic("USB Mic", {2, 44100, SampleFormat::U8})};
         a.default_input = 0;
       },
       std::nullopt, "audio capture failed to start: unsupported input sample format: U8"},
      {"building the stream fails with the layer's own message",
       [](FakeAudioSystem& a) {
         a.devices = {mic("USB Mic")};
         a.devices[0].build_error = "device busy";
         a.default_input = 0;
       },
       std::nullopt, "audio capture failed to start: device busy"},
      {"starting the stream fails",
       [](FakeAudioSystem& a) {
         a.devices = {mic("USB Mic")};
         a.devices[0].start_error = "cannot start";
         a.default_input = 0;
       },
       std::nullopt, "audio capture failed to start: starting audio stream"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    row.setup(*h.audio);
    auto started = h.start(CaptureOptions{row.device, false, false});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().chain(), row.error);
    if (!row.error.ends_with("starting audio stream")) {
      EXPECT_EQ(h.audio->streams_built(), 0u);
    }
    EXPECT_EQ(h.audio->open_streams(), 0u);
    EXPECT_TRUE(collect(h.rx).closed);  // the thread has ended and dropped its sender
  }
}

TEST(AudioCaptureStart, SkipsDevicesWhoseNameCannotBeRead) {
  Harness h;
  FakeAudioDevice unnamed = mic("");
  // The name is absent, not empty, and the device stands first, so the search has to step over it
  // to reach the match.
  unnamed.name.reset();
  h.audio->devices = {unnamed, mic("USB Mic")};
  auto started = h.start(CaptureOptions{"USB Mic", false, false});
  ASSERT_TRUE(started.ok()) << started.error().chain();
  EXPECT_EQ(h.audio->open_streams(), 1u);
}

TEST(AudioCaptureStart, AChoiceStoredAsADescriptionStillFindsItsDevice) {
  // Which device opened shows in the failure of the one that cannot: an I32 device.
  const InputConfig refused{1, 48000, SampleFormat::I32};
  const auto described = [](std::string name, std::string description, InputConfig config) {
    FakeAudioDevice d = mic(std::move(name), config);
    d.description = std::move(description);
    return d;
  };
  struct Row {
    const char* name;
    std::vector<FakeAudioDevice> devices;
    std::string device;
    bool opens;  // else the refused device was taken
  };
  // The refused device stands first in each row, so a successful start proves that the search
  // passed it by. In the second row that requires all names to be compared before a description
  // counts.
  const std::vector<Row> rows = {
      {"two headsets now named apart: the first that carries the stored description",
       {described("headset.1", "Headset", refused), described("headset.2", "Headset", kMono16k)},
       "Headset",
       false},
      {"a name match wins over an earlier description",
       {described("usb.1", "Headset", refused), described("Headset", "Other", kMono16k)},
       "Headset",
       true},
      {"a name chosen since then opens that device only",
       {described("headset.1", "Headset", refused), described("headset.2", "Headset", kMono16k)},
       "headset.2",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.audio->devices = row.devices;
    auto started = h.start(CaptureOptions{row.device, false, false});
    if (row.opens) {
      ASSERT_TRUE(started.ok()) << started.error().chain();
      EXPECT_EQ(h.audio->open_streams(), 1u);
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().chain(),
                "audio capture failed to start: unsupported input sample format: I32");
    }
  }
}

TEST(AudioCaptureStart, ThreadEndingWithoutReportFailsAtOnce) {
  Harness h;
  h.audio->devices = {mic("USB Mic")};
  h.audio->default_input = 0;
  // The exception ends the capture thread during the build, before it can report success or an
  // error.
  h.audio->devices[0].on_build = [] { throw std::runtime_error("driver crashed"); };
  // A time-out far beyond the test's own: only the thread's end can end this wait.
  CaptureOptions options;
  options.start_timeout = std::chrono::hours(1);
  auto started = h.start(options);
  ASSERT_FALSE(started.ok());
  // The message is the same as for a real time-out, so the caller cannot tell the two apart by it.
  EXPECT_EQ(started.error().chain(), "audio capture start timed out");
}

TEST(AudioCaptureStart, StreamOpeningAfterTheTimeOutIsClosedAgain) {
  Harness h;
  // The build hook borrows these three from the capture thread, so they must live until its wait
  // is over.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  h.audio->devices = {mic("USB Mic")};
  h.audio->default_input = 0;
  h.audio->devices[0].on_build = [&] {
    std::unique_lock lock(m);
    // The predicate covers a release set before the wait begins, whose notification would
    // otherwise be missed, as well as spurious wakeups.
    cv.wait(lock, [&] { return release; });
  };
  h.audio->devices[0].blocks = {FakeAudioBlock::f32(std::vector<float>(640, 0.1f))};
  CaptureOptions options;
  // Short is enough: the hook holds the build until after start() has returned, so the time-out is
  // certain on a slow machine too.
  options.start_timeout = std::chrono::milliseconds(20);
  auto started = h.start(options);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().chain(), "audio capture start timed out");
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // Both conditions are needed. No stream is open before the build finishes either, so a count of
  // zero alone could hold too early.
  EXPECT_TRUE(h.audio->wait_until(
      [&] { return h.audio->streams_built() == 1 && h.audio->open_streams() == 0; }));
  EXPECT_TRUE(collect(h.rx).closed);
}

TEST(AudioCaptureRun, ConvertsEverySupportedFormat) {
  // One frame whose first sample is the converted value and whose other samples are silent.
  struct Row {
    const char* name;
    SampleFormat format;
    FakeAudioBlock first;
    float value;  // the float the first sample becomes
    std::int16_t frame_sample;
  };
  // Fills one frame with silence and puts the value under test first.
  auto i16 = [](std::int16_t v) {
    std::vector<std::int16_t> s(320, 0);
    s[0] = v;
    return FakeAudioBlock::i16(s);
  };
  // Silence is 32768 in this format; zeros would be full negative scale and would spoil the level.
  auto u16 = [](std::uint16_t v) {
    std::vector<std::uint16_t> s(320, 32768);
    s[0] = v;
    return FakeAudioBlock::u16(s);
  };
  std::vector<float> f32(320, 0.0f);
  f32[0] = 0.75f;
  // Each row gives the float after conversion and the sample after clamping. For U16 65535, (65535
  // - 32768) / 32768 is just below 1, and times 32767 it is cut to 32766. I16 -32768 becomes about
  // -1.00003 and is clamped to -1, hence -32767.
  const std::vector<Row> rows = {
      {"F32 unchanged", SampleFormat::F32, FakeAudioBlock::f32(f32), 0.75f, pcm(0.75f)},
      // Divided by 32767, not 32768: the most negative sample lies beyond full scale.
      {"I16 -32768", SampleFormat::I16, i16(-32768), -32768.0f / 32767.0f, -32767},
      {"I16 32767", SampleFormat::I16, i16(32767), 1.0f, 32767},
      {"U16 0", SampleFormat::U16, u16(0), -1.0f, -32767},
      {"U16 65535", SampleFormat::U16, u16(65535), 32767.0f / 32768.0f, 32766},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.audio->devices = {mic("Mic", {1, 16000, row.format})};
    h.audio->default_input = 0;
    h.audio->devices[0].blocks = {row.first};
    auto capture = h.start();
    ASSERT_TRUE(capture.ok()) << capture.error().chain();
    // Collection ends with the first frame, so the level expected below must have been sent before
    // it.
    const Collected got = collect(h.rx, [](const Collected& c) { return c.frames().size() == 1; });
    ASSERT_EQ(got.frames().size(), 1u);
    EXPECT_EQ(got.frames()[0][0], row.frame_sample);
    // The level sees the value before any clamping.
    ASSERT_EQ(got.levels().size(), 1u);
    // Root mean square over the 320 samples, times 10. With a single sample of 0.75 that is 0.75 /
    // 17.89 * 10, about 0.42.
    EXPECT_FLOAT_EQ(got.levels()[0], std::sqrt(row.value * row.value / 320.0f) * 10.0f);
  }
}

// Checks mixing and rate reduction with a ramp, where each group of samples has its own value and
// a wrong pick shows up.
TEST(AudioCaptureRun, StereoAt48kHzIsAveragedAndDecimated) {
  Harness h;
  h.audio->devices = {mic("Mic", {2, 48000, SampleFormat::F32})};
  h.audio->default_input = 0;
  // The right channel is twice the left, so the average of group i is 3 * (i + 1) / 8192, which
  // neither channel alone would give. The divisors are powers of two, which keeps these floats
  // exact.
  std::vector<float> block;
  for (std::size_t i = 0; i < 960; ++i) {
    block.push_back(static_cast<float>(i + 1) / 4096.0f);
    block.push_back(static_cast<float>(i + 1) / 2048.0f);
  }
  // Two blocks of 480 groups each.
  h.audio->devices[0].blocks = {
      FakeAudioBlock::f32(std::vector<float>(block.begin(), block.begin() + 960)),
      FakeAudioBlock::f32(std::vector<float>(block.begin() + 960, block.end()))};
  auto capture = h.start();
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  const auto frames =
      collect(h.rx, [](const Collected& c) { return c.frames().size() == 1; }).frames();
  ASSERT_EQ(frames.size(), 1u);
  for (std::size_t k = 0; k < FRAME_SAMPLES; ++k) {
    // Output k comes from group 3k, the first of its three: k = 0 gives 3 / 8192 and k = 1 gives
    // 12 / 8192. Each block yields 160 samples, so the frame also spans the block boundary.
    ASSERT_EQ(frames[0][k], pcm(static_cast<float>(3 * (3 * k + 1)) / 8192.0f)) << k;
  }
}

TEST(AudioCaptureRun, StopDeliversCompleteFramesAndDiscardsTheRest) {
  // 330 samples: one frame; the 10 left over are discarded when the capture stops.
  Harness h;
  h.audio->devices = {mic("Mic")};
  h.audio->default_input = 0;
  h.audio->devices[0].blocks = {FakeAudioBlock::f32(std::vector<float>(200, 0.1f)),
                                FakeAudioBlock::f32(std::vector<float>(130, 0.1f))};
  auto capture = h.start();
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  // Without this wait the stop could overtake the second block, and the frame, which needs 120 of
  // its samples, would not be complete.
  ASSERT_TRUE(h.audio->wait_until([&] { return h.audio->blocks_delivered() == 2; }));
  stop_capture(std::move(*capture));
  EXPECT_EQ(h.audio->open_streams(), 0u);
  // No predicate here: reading on to the close shows that nothing follows the one frame, neither a
  // partial frame nor a second level.
  const Collected got = collect(h.rx);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.frames().size(), 1u);
  EXPECT_EQ(got.levels().size(), 1u);
  EXPECT_EQ(got.failure(), nullptr);
}

TEST(AudioCaptureRun, StreamFailureEndsTheCaptureAndTellsTheOwner) {
  Harness h;
  // Declared before the capture so that it is destroyed after it, and lines from the capture
  // thread still have somewhere to go.
  test::LogCapture logs;
  h.audio->devices = {mic("Mic")};
  h.audio->default_input = 0;
  // 640 samples are exactly two frames, so nothing is left over when the stream fails.
  h.audio->devices[0].blocks = {FakeAudioBlock::f32(std::vector<float>(640, 0.2f))};
  h.audio->devices[0].error_after_blocks = "the device was unplugged";
  auto capture = h.start();
  ASSERT_TRUE(capture.ok()) << capture.error().chain();

  // Without any stop: the frames made before the failure, then the failure, then the close.
  const Collected got = collect(h.rx);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.frames().size(), 2u);
  ASSERT_NE(got.failure(), nullptr);
  EXPECT_EQ(got.failure()->message, "the device was unplugged");
  EXPECT_TRUE(std::holds_alternative<AudioMessage::Failed>(got.messages.back().item));
  // Waited for, because the close of the channel does not say that the stream is closed too.
  EXPECT_TRUE(h.audio->wait_until([&] { return h.audio->open_streams() == 0; }));
  EXPECT_EQ(logs.matching("audio stream error: the device was unplugged").size(), 1u);

  // The owner's stop still works and finds the thread gone.
  EXPECT_TRUE(capture->active());
  // The handle still counted as active although the capture had ended itself: active() reflects
  // whether the handle was stopped, not whether the stream runs.
  capture->stop();
  EXPECT_FALSE(capture->active());
}

TEST(AudioCaptureRun, KeepsRunningWhenTheReceiverIsGone) {
  Harness h;
  h.audio->devices = {mic("Mic")};
  h.audio->default_input = 0;
  auto capture = h.start();
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  // Closed from the receiving side while the capture runs, so the two frames from the next block
  // have no taker.
  h.rx.close();
  ASSERT_TRUE(h.audio->feed(FakeAudioBlock::f32(std::vector<float>(640, 0.2f))));
  EXPECT_TRUE(h.audio->wait_until([&] { return h.audio->blocks_delivered() == 1; }));
  // A lost receiver does not end the capture; the stream stays open until the owner stops it.
  EXPECT_EQ(h.audio->open_streams(), 1u);
  capture->stop();
  EXPECT_EQ(h.audio->open_streams(), 0u);
}

TEST(AudioCaptureRun, GainCellIsReadForEveryBlock) {
  Harness h;
  h.audio->devices = {mic("Mic")};
  h.audio->default_input = 0;
  auto capture = h.start();
  ASSERT_TRUE(capture.ok()) << capture.error().chain();
  const std::vector<float> block(320, 0.25f);
  ASSERT_TRUE(h.audio->feed(FakeAudioBlock::f32(block)));
  // The first block must be through before the gain changes, or it might be processed with the new
  // value.
  ASSERT_TRUE(h.audio->wait_until([&] { return h.audio->blocks_delivered() == 1; }));
  h.gain->store(2.0f);
  ASSERT_TRUE(h.audio->feed(FakeAudioBlock::f32(block)));
  const auto frames =
      collect(h.rx, [](const Collected& c) { return c.frames().size() == 2; }).frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][0], pcm(0.25f));
  // 0.25 doubled is 0.5, so the sample goes from 8191 to 16383 without a restart of the capture.
  EXPECT_EQ(frames[1][0], pcm(0.5f));
}

// The open-stream counts are checked without waiting, so each way of ending a capture must have
// closed its stream by the time it returns.
TEST(AudioCaptureHandle, DestroyingOrReplacingAHandleStopsItsCapture) {
  Harness h;
  h.audio->devices = {mic("Mic")};
  h.audio->default_input = 0;
  {
    auto capture = h.start();
    ASSERT_TRUE(capture.ok());
    EXPECT_EQ(h.audio->open_streams(), 1u);
  }
  EXPECT_EQ(h.audio->open_streams(), 0u);

  auto first = h.start();
  ASSERT_TRUE(first.ok());
  // The moved-from handle in `first` lives on to the end of the test and must no longer affect
  // this capture.
  CaptureHandle held = std::move(*first);
  auto second = h.start();
  ASSERT_TRUE(second.ok());
  // Two captures can run on the same device at once, each with its own handle.
  EXPECT_EQ(h.audio->open_streams(), 2u);
  held = std::move(*second);  // the first capture ends here
  EXPECT_EQ(h.audio->open_streams(), 1u);
  // Ends the second capture, which `held` took over in the assignment.
  held.stop();
  held.stop();  // a second stop does nothing
  EXPECT_EQ(h.audio->open_streams(), 0u);
}

}  // namespace
}  // namespace quillor::audio
