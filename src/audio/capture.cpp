#include "audio/capture.hpp"

#include <fmt/format.h>
#include <semaphore.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <future>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_processor.hpp"
#include "audio/message_ring.hpp"
#include "runtime/clock.hpp"
#include "runtime/log.hpp"

namespace quillor::audio {

namespace {

constexpr std::string_view kLogTarget = "quillor_dictate_desktop::audio";
constexpr const char* kCaptureThreadName = "quillor-audio";
// About 5 s of frames and levels: room for the capture thread to fall far behind.
constexpr std::size_t kRingCapacity = 512;
// Blocks up to this many frames are processed without allocating.
constexpr std::size_t kReservedBlockFrames = 8192;

}  // namespace

namespace detail {

// What the handle, the capture thread and the audio callback share.
struct CaptureShared {
  CaptureShared() : ring(kRingCapacity) { sem_init(&wake, 0, 0); }
  ~CaptureShared() { sem_destroy(&wake); }
  CaptureShared(const CaptureShared&) = delete;
  CaptureShared& operator=(const CaptureShared&) = delete;

  // Wakes the capture thread; safe on the audio callback thread (no lock, no allocation).
  void notify() { sem_post(&wake); }

  // Waits for a wake-up or the time-out, on the monotonic clock.
  void wait(std::chrono::milliseconds timeout) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
    deadline.tv_sec += static_cast<std::time_t>(ns / 1'000'000'000);
    deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1'000'000'000;
    }
    while (sem_clockwait(&wake, CLOCK_MONOTONIC, &deadline) == -1 && errno == EINTR) {
    }
  }

  // Keeps the first stream error; any of the audio system's threads may report one.
  void record_failure(std::string_view message) noexcept {
    if (failure_claimed.exchange(true, std::memory_order_acq_rel)) return;
    failure_length = std::min(message.size(), failure_text.size());
    std::copy_n(message.data(), failure_length, failure_text.data());
    failed.store(true, std::memory_order_release);
    notify();
  }
  std::string failure_message() const { return std::string(failure_text.data(), failure_length); }

  std::atomic<bool> stop{false};
  sem_t wake{};
  MessageRing ring;
  std::atomic<std::uint64_t> faults{0};
  std::atomic<bool> failure_claimed{false};
  std::atomic<bool> failed{false};
  std::array<char, 512> failure_text{};
  std::size_t failure_length = 0;  // published by `failed`
};

}  // namespace detail

namespace {

using detail::CaptureShared;
using platform::SampleFormat;

// The stream's data and error callbacks: converts each block to floats, runs the processor and
// hands its output to the capture thread.
class CaptureInput final : public platform::InputHandler, private AudioSink {
 public:
  CaptureInput(std::shared_ptr<CaptureShared> shared, const platform::InputConfig& config,
               std::shared_ptr<const GainCell> gain, ProcessingStages stages)
      : shared_(std::move(shared)),
        format_(config.format),
        channels_(config.channels),
        processor_(config.sample_rate, std::move(gain), *this, stages, clock_) {
    processor_.reserve(kReservedBlockFrames);
    if (format_ != SampleFormat::F32) {
      conversion_.reserve(kReservedBlockFrames * std::max<std::size_t>(1, channels_));
    }
  }

  void on_input_data(const void* samples, std::size_t count) noexcept override {
    pushed_ = false;
    try {
      std::span<const float> floats;
      switch (format_) {
        case SampleFormat::F32:
          floats = {static_cast<const float*>(samples), count};
          break;
        case SampleFormat::I16: {
          const auto* in = static_cast<const std::int16_t*>(samples);
          conversion_.clear();
          for (std::size_t i = 0; i < count; ++i) {
            conversion_.push_back(static_cast<float>(in[i]) / 32767.0f);
          }
          floats = conversion_;
          break;
        }
        case SampleFormat::U16: {
          const auto* in = static_cast<const std::uint16_t*>(samples);
          conversion_.clear();
          for (std::size_t i = 0; i < count; ++i) {
            conversion_.push_back((static_cast<float>(in[i]) - 32768.0f) * (1.0f / 32768.0f));
          }
          floats = conversion_;
          break;
        }
        default:
          return;  // refused when the stream was opened
      }
      processor_.downmix_to_mono(floats, channels_);
    } catch (...) {
      // The rest of this block is lost; the capture thread reports it.
      shared_->faults.fetch_add(1, std::memory_order_relaxed);
    }
    if (pushed_) shared_->notify();
  }

  void on_stream_error(std::string_view message) noexcept override {
    shared_->record_failure(message);
  }

 private:
  void send_level(float level) override {
    shared_->ring.push_level(level);
    pushed_ = true;
  }
  void send_frame(const AudioFrame& frame) override {
    shared_->ring.push_frame(frame);
    pushed_ = true;
  }

  std::shared_ptr<CaptureShared> shared_;
  SampleFormat format_;
  std::size_t channels_;
  SteadyClock clock_;
  AudioProcessor processor_;
  std::vector<float> conversion_;
  bool pushed_ = false;
};

Result<std::unique_ptr<platform::InputStream>> open_input_stream(
    platform::AudioSystem& audio, const CaptureOptions& options,
    std::shared_ptr<const GainCell> gain, const std::shared_ptr<CaptureShared>& shared) {
  std::unique_ptr<platform::AudioDevice> device;
  if (options.device_name) {
    auto devices = audio.input_devices();
    if (!devices) return Err(std::move(devices).error().context("listing input devices"));
    for (auto& candidate : *devices) {
      auto name = candidate->name();
      if (name && *name == *options.device_name) {
        device = std::move(candidate);
        break;
      }
    }
    // A choice stored while the device's name was its description, before another device came
    // to share that description: the first device that carries it.
    for (auto& candidate : *devices) {
      if (device) break;
      if (candidate->description() == options.device_name) device = std::move(candidate);
    }
    if (!device) return Err(fmt::format("selected microphone not found: {}", *options.device_name));
  } else {
    auto found = audio.default_input_device();
    // Only the outermost message reaches the report: the layer's own says what failed.
    if (!found) return Err(std::move(found).error());
    if (!*found) return Err("no default input device");
    device = std::move(*found);
  }

  auto config = device->default_input_config();
  if (!config) return Err(std::move(config).error().context("querying default input config"));
  switch (config->format) {
    case SampleFormat::F32:
    case SampleFormat::I16:
    case SampleFormat::U16:
      break;
    default:
      return Err(fmt::format("unsupported input sample format: {}",
                             platform::sample_format_name(config->format)));
  }

  ProcessingStages stages;
  stages.noise_suppression = options.noise_suppression;
  stages.gate = options.gate;
  auto handler = std::make_unique<CaptureInput>(shared, *config, std::move(gain), stages);
  auto stream = device->build_input_stream(*config, std::move(handler));
  if (!stream) return Err(std::move(stream).error());
  if (auto started = (*stream)->start(); !started) {
    return Err(std::move(started).error().context("starting audio stream"));
  }
  return std::move(*stream);
}

// Forwards what the callback produced and reports its faults and losses.
class Forwarder {
 public:
  Forwarder(CaptureShared& shared, Sender<AudioMessage>& sink) : shared_(shared), sink_(sink) {}

  void run() {
    shared_.ring.drain([this](const MessageRing::Slot& slot) {
      if (slot.kind == MessageRing::Slot::Kind::Level) {
        sink_.send(AudioMessage{AudioMessage::Level{slot.level}});
      } else {
        sink_.send(AudioMessage{AudioMessage::Frame{slot.frame}});
      }
    });
    const std::uint64_t faults = shared_.faults.load(std::memory_order_relaxed);
    for (; faults_seen_ < faults; ++faults_seen_) {
      log::error(kLogTarget, "audio data callback panicked (suppressed)");
    }
    const std::uint64_t dropped = shared_.ring.dropped();
    if (dropped > dropped_seen_) {
      log::warn(kLogTarget, "audio capture fell behind; {} messages dropped",
                dropped - dropped_seen_);
      dropped_seen_ = dropped;
    }
  }

 private:
  CaptureShared& shared_;
  Sender<AudioMessage>& sink_;
  std::uint64_t faults_seen_ = 0;
  std::uint64_t dropped_seen_ = 0;
};

using StartReport = std::promise<std::optional<std::string>>;  // none: started

void run_audio_capture(platform::AudioSystem& audio, const CaptureOptions& options,
                       std::shared_ptr<const GainCell> gain, Sender<AudioMessage>& sink,
                       const std::shared_ptr<CaptureShared>& shared, StartReport& report) {
  auto stream = open_input_stream(audio, options, std::move(gain), shared);
  if (!stream) {
    try {
      report.set_value(stream.error().message());
    } catch (const std::future_error&) {
    }
    return;
  }
  try {
    report.set_value(std::nullopt);
  } catch (const std::future_error&) {
  }

  Forwarder forwarder(*shared, sink);
  std::optional<std::string> failure;
  for (;;) {
    forwarder.run();
    if (shared->failed.load(std::memory_order_acquire)) {
      failure = shared->failure_message();
      log::warn(kLogTarget, "audio stream error: {}", *failure);
      break;
    }
    if (shared->stop.load(std::memory_order_relaxed)) break;
    shared->wait(CAPTURE_STOP_POLL);
  }
  // Closing the stream ends the callback for good; what it made before is still delivered.
  // Samples short of a frame and frames held by the gate are discarded with the processor.
  stream->reset();
  forwarder.run();
  if (failure) sink.send(AudioMessage{AudioMessage::Failed{std::move(*failure)}});
  sink.release();
}

}  // namespace

CaptureHandle::CaptureHandle(std::shared_ptr<detail::CaptureShared> shared, Thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() {
  stop();
}

void CaptureHandle::stop() {
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_relaxed);
  shared_->notify();
  thread_.join();
  shared_.reset();
}

Result<CaptureHandle> start_audio_capture(std::shared_ptr<platform::AudioSystem> audio,
                                          CaptureOptions options,
                                          std::shared_ptr<const GainCell> gain,
                                          Sender<AudioMessage> sink) {
  auto shared = std::make_shared<CaptureShared>();
  auto report = std::make_shared<StartReport>();
  auto reported = report->get_future();
  const auto timeout = options.start_timeout;

  // The body owns the report: when the thread ends without reporting, the promise is broken
  // and the wait below ends at once.
  auto thread =
      spawn_thread(kCaptureThreadName,
                   [audio = std::move(audio), options = std::move(options), gain = std::move(gain),
                    sink = std::move(sink), shared, report = std::move(report)]() mutable {
                     run_audio_capture(*audio, options, std::move(gain), sink, shared, *report);
                   });
  if (!thread) return Err(std::move(thread).error().context("spawning audio capture thread"));

  std::optional<std::optional<std::string>> outcome;
  if (reported.wait_for(timeout) == std::future_status::ready) {
    try {
      outcome = reported.get();
    } catch (const std::future_error&) {
      // The thread ended without a report.
    }
  }
  if (!outcome) {
    // Whenever the stream opens now, the thread closes it again at its first look.
    shared->stop.store(true, std::memory_order_relaxed);
    shared->notify();
    thread->detach();
    return Err("audio capture start timed out");
  }
  if (*outcome) {
    thread->join();
    return Err(fmt::format("audio capture failed to start: {}", **outcome));
  }
  return CaptureHandle(std::move(shared), std::move(*thread));
}

void stop_capture(CaptureHandle handle) {
  handle.stop();
}

}  // namespace quillor::audio
