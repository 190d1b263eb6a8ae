/*
 * Lists sound devices and opens capture and playback streams through RtAudio's PulseAudio backend.
 * A listing uses a short-lived RtAudio instance and turns its probed devices into RtDevice
 * snapshots. Opening one makes a second instance, checks that the device still sits at its index,
 * and gives the instance to the new stream, which keeps it until it closes. Samples then flow on
 * RtAudio's callback thread, to the InputHandler for capture and from a private copy for playback.
 * Errors find their stream through a thread-local pointer and become the answer of the opening or
 * starting call, or a report to the stream.
 */
#include "platform/audio/audio_system_rtaudio.hpp"

#include <RtAudio.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace quillor::platform {
namespace {

constexpr const char* kStreamName = "quillor-dictate";

class RtStream;

// RtAudio's error callback carries no user data. Errors of a running stream are raised on the
// stream's own callback thread, so the stream is found through the thread that reports.
thread_local RtStream* tls_stream = nullptr;
// Set while start() runs on the starting thread: errors there belong to start()'s answer.
thread_local bool tls_starting = false;

// Names the stream that errors raised on this thread belong to, for the length of one RtAudio
// call. The old values come back on every way out, exceptions included, so a later error on the
// same thread is not blamed on a stream that may be gone.
class ScopedStream {
 public:
  ScopedStream(RtStream* stream, bool starting)
      : previous_(tls_stream), previous_starting_(tls_starting) {
    tls_stream = stream;
    tls_starting = starting;
  }
  ~ScopedStream() {
    tls_stream = previous_;
    tls_starting = previous_starting_;
  }
  ScopedStream(const ScopedStream&) = delete;
  ScopedStream& operator=(const ScopedStream&) = delete;

 private:
  RtStream* previous_;
  bool previous_starting_;
};

// RtAudio falls back to another compiled-in backend when the requested one is absent, so a
// constructor that succeeds proves little; getCurrentApi() tells which backend was really taken.
// The streams below rely on how the PulseAudio backend calls back, hence the refusal of any other.
Result<std::unique_ptr<RtAudio>> open_api() {
  try {
    auto api = std::make_unique<RtAudio>(RtAudio::LINUX_PULSE);
    if (api->getCurrentApi() != RtAudio::LINUX_PULSE) {
      return Err("PulseAudio support is missing from the audio library");
    }
    // Without this RtAudio prints warnings to stderr; those of an open stream come through
    // on_rtaudio_error() instead.
    api->showWarnings(false);
    return api;
  } catch (const RtAudioError& e) {
    return Err(e.getMessage());
  }
}

// Declared ahead because open_stream() passes its address, while its body needs the complete
// RtStream.
void on_rtaudio_error(RtAudioError::Type type, const std::string& text);

// The base of input and output streams: one RtAudio instance per stream, and the first error
// that the stream's threads report.
class RtStream {
 public:
  explicit RtStream(std::unique_ptr<RtAudio> api) : api_(std::move(api)) {}
  virtual ~RtStream() = default;
  RtStream(const RtStream&) = delete;
  RtStream& operator=(const RtStream&) = delete;

  // The exchange lets just the first error through, even if two threads report at once. On a
  // starting thread the text is kept for open_stream() or start_stream() to return; on another
  // thread on_failure() gets it at once. start_error_ needs no lock, since the thread that writes
  // it here is the one that reads it after the RtAudio call.
  void fail(const std::string& message) noexcept {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    if (tls_starting) {
      try {
        start_error_ = message;
      } catch (...) {
        // Out of memory while failing: the start still fails, without its text.
      }
      return;
    }
    on_failure(message);
  }
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Opens the stream with this object as the callbacks' user data; `output` or `input` is null.
  Result<void> open_stream(RtAudio::StreamParameters* output, RtAudio::StreamParameters* input,
                           RtAudioFormat format, std::uint32_t rate, RtAudioCallback callback) {
    // 48000 Hz gives 480 frames and 44100 Hz gives 441; a rate below 100 Hz would divide to 0,
    // which the lower bound turns into 1. RtAudio may write another size back into `frames`, so
    // the callbacks go by the count they are given.
    unsigned frames = std::max(1u, static_cast<unsigned>(rate / 100));  // 10 ms blocks
    RtAudio::StreamOptions options;
    options.streamName = kStreamName;
    {
      ScopedStream scope(this, true);
      try {
        // `this` is an RtStream pointer here, so the callbacks have to cast the user pointer back
        // to RtStream before they go on to the derived class.
        api_->openStream(output, input, format, rate, &frames, callback, this, &options,
                         &on_rtaudio_error);
      } catch (const RtAudioError& e) {
        return Err(e.getMessage());
      }
    }
    // RtAudio may report a failure through the error callback instead of throwing, so a normal
    // return is not yet success. The fixed text serves when the message could not be stored.
    if (failed()) return Err(start_error_.empty() ? "the stream failed to open" : start_error_);
    if (!api_->isStreamOpen()) return Err("the stream failed to open");
    return Ok();
  }

 protected:
  virtual void on_failure(const std::string& message) noexcept = 0;

  Result<void> start_stream() {
    {
      ScopedStream scope(this, true);
      try {
        api_->startStream();
      } catch (const RtAudioError& e) {
        return Err(e.getMessage());
      }
    }
    // An empty start_error_ can also mean that the callback thread failed first: its text went to
    // on_failure(), and the start is refused as well.
    if (failed()) return Err(start_error_.empty() ? "the stream failed to start" : start_error_);
    return Ok();
  }

  // stopStream() lets queued output play to its end, unlike an abort. With no stream set for this
  // thread, on_rtaudio_error() drops what the call reports; exceptions are swallowed because a
  // destructor calls this.
  void drain_stream() noexcept {
    ScopedStream scope(nullptr, false);
    try {
      if (api_ && api_->isStreamRunning()) api_->stopStream();
    } catch (...) {
    }
  }

  // Has to be called from the derived destructor: the callback uses members of the derived class,
  // and these are gone by the time ~RtStream() runs. The open check makes it do nothing for a
  // stream whose opening failed.
  void close_stream() noexcept {
    ScopedStream scope(nullptr, false);  // errors while closing are of no interest
    try {
      if (api_ && api_->isStreamOpen()) api_->closeStream();
    } catch (...) {
    }
  }

  std::unique_ptr<RtAudio> api_;

 private:
  // Goes from false to true once and stays there, so start_stream() keeps refusing a stream that
  // has failed.
  std::atomic<bool> failed_{false};
  std::string start_error_;
};

// Each type but DEBUG_WARNING counts as a failure, plain warnings included. A thread without a
// current stream has nobody to tell, and the text is dropped.
void on_rtaudio_error(RtAudioError::Type type, const std::string& text) {
  if (type == RtAudioError::DEBUG_WARNING) return;
  if (RtStream* stream = tls_stream) stream->fail(text);
}

// `ok` carries the verdict, because the returned 0 is not an RtAudio format. RtAudio has no
// unsigned formats, so U8, for one, ends in the default case.
RtAudioFormat to_rtaudio_format(SampleFormat format, bool& ok) {
  ok = true;
  switch (format) {
    case SampleFormat::I8:
      return RTAUDIO_SINT8;
    case SampleFormat::I16:
      return RTAUDIO_SINT16;
    case SampleFormat::I32:
      return RTAUDIO_SINT32;
    case SampleFormat::F32:
      return RTAUDIO_FLOAT32;
    case SampleFormat::F64:
      return RTAUDIO_FLOAT64;
    default:
      ok = false;
      return 0;
  }
}

// Delivers nothing until start(), then feeds its handler from the callback thread until it fails
// or is destroyed.
class RtInputStream final : public RtStream, public InputStream {
 public:
  RtInputStream(std::unique_ptr<RtAudio> api, std::unique_ptr<InputHandler> handler,
                unsigned channels)
      : RtStream(std::move(api)), handler_(std::move(handler)), channels_(channels) {}
  ~RtInputStream() override { close_stream(); }  // joins the callback thread first

  Result<void> start() override { return start_stream(); }

  static int on_data(void* /*output*/, void* input, unsigned frames, double /*time*/,
                     RtAudioStreamStatus /*status*/, void* user) {
    auto* self = static_cast<RtInputStream*>(static_cast<RtStream*>(user));
    // Set on each call because the thread belongs to RtAudio: a read error raised between two
    // callbacks finds the stream through it.
    tls_stream = self;
    if (self->failed()) return 2;  // abort: after a read error the backend repeats stale data
    // RtAudio 5.2's PulseAudio backend calls back once before its first read: that buffer
    // holds no audio. Its thread is ours to name (it would carry the opener's name).
    if (!self->primed_) {
      self->primed_ = true;
      // Linux allows 15 characters for a thread name and refuses longer ones; this one has 14.
      pthread_setname_np(pthread_self(), "quillor-mic-cb");
      return 0;
    }
    if (input != nullptr) {
      // The handler is given a count of samples, not frames: 480 frames of 2 channels are passed
      // as 960.
      self->handler_->on_input_data(input, static_cast<std::size_t>(frames) * self->channels_);
    }
    return 0;
  }

 private:
  // Reached at most once per stream, since fail() stops repeats, and not for errors of the
  // starting thread, which go to the caller of start().
  void on_failure(const std::string& message) noexcept override {
    handler_->on_stream_error(message);
  }

  std::unique_ptr<InputHandler> handler_;
  unsigned channels_;
  bool primed_ = false;  // callback thread only
};

// Copies the samples, so the caller's span may go as soon as play() returns while the callback
// thread still reads.
class RtPlayback final : public RtStream, public Playback {
 public:
  RtPlayback(std::unique_ptr<RtAudio> api, std::span<const float> samples)
      : RtStream(std::move(api)), samples_(samples.begin(), samples.end()) {}
  // Lets the output play what it was given before it closes: an output with more latency than
  // the caller's wait would otherwise cut the sound short.
  ~RtPlayback() override {
    drain_stream();
    close_stream();
  }

  Result<void> start() { return start_stream(); }

  // With 1000 samples and blocks of 480 frames, the first two calls copy 480 each, the third
  // copies the last 40 and adds 440 zeros, and later ones write silence only. The return value
  // stays 0 after the end, so the stream runs on until the destructor closes it.
  static int on_data(void* output, void* /*input*/, unsigned frames, double /*time*/,
                     RtAudioStreamStatus /*status*/, void* user) {
    auto* self = static_cast<RtPlayback*>(static_cast<RtStream*>(user));
    tls_stream = self;
    if (self->failed()) return 2;
    if (self->position_ == 0) pthread_setname_np(pthread_self(), "quillor-beep-cb");
    auto* out = static_cast<float*>(output);
    const std::size_t left = self->samples_.size() - self->position_;
    const std::size_t n = std::min<std::size_t>(frames, left);
    std::copy_n(self->samples_.data() + self->position_, n, out);
    std::fill(out + n, out + frames, 0.0f);
    self->position_ += n;
    return 0;
  }

 private:
  // A playback has no handler to tell; the failed flag alone makes the next callback abort the
  // stream.
  void on_failure(const std::string& /*message*/) noexcept override {}

  std::vector<float> samples_;
  std::size_t position_ = 0;  // callback thread only
};

// `index` is RtAudio's number for the device at the time of the listing, so it is of use only
// together with the name in `info`, which is compared again before a stream is opened.
struct DeviceEntry {
  unsigned index = 0;
  RtAudio::DeviceInfo info;
};

// A thrown error fails the whole listing, while a server without devices gives an empty list and
// counts as success.
Result<std::vector<DeviceEntry>> enumerate_devices() {
  auto api = open_api();
  if (!api) return Err(std::move(api).error());
  std::vector<DeviceEntry> out;
  try {
    const unsigned count = (*api)->getDeviceCount();
    for (unsigned i = 0; i < count; ++i) {
      RtAudio::DeviceInfo info = (*api)->getDeviceInfo(i);
      if (!info.probed) continue;  // its capabilities are unknown
      // Keeps RtAudio's index, not the place in `out`: if device 1 of 0, 1 and 2 is not probed,
      // out[1] holds index 2.
      out.push_back(DeviceEntry{i, std::move(info)});
    }
  } catch (const RtAudioError& e) {
    return Err(e.getMessage());
  }
  return out;
}

// A device as it looked when it was listed: name and default configuration come from the stored
// copy without asking the server, while opening a stream checks the device anew.
class RtDevice final : public AudioDevice {
 public:
  explicit RtDevice(DeviceEntry entry) : entry_(std::move(entry)) {}

  Result<std::string> name() const override { return entry_.info.name; }

  // Takes the preferred rate, else the first listed one, and fails when neither is above 0. For
  // the format the first match in the order below wins: a device with SINT16 and SINT32 but no
  // float gets I16.
  Result<InputConfig> default_input_config() const override {
    const auto& info = entry_.info;
    if (info.inputChannels == 0) return Err("the device has no input");
    std::uint32_t rate = info.preferredSampleRate;
    if (rate == 0 && !info.sampleRates.empty()) rate = info.sampleRates.front();
    if (rate == 0) return Err("the device reports no sample rate");
    InputConfig config;
    // Clamped first, so that the cast to 16 bits cannot wrap a larger count into a small one or
    // zero.
    config.channels = static_cast<std::uint16_t>(std::min(info.inputChannels, 0xFFFFu));
    config.sample_rate = rate;
    // The server converts to whatever the client asks; floats lose nothing.
    if (info.nativeFormats & RTAUDIO_FLOAT32) {
      config.format = SampleFormat::F32;
    } else if (info.nativeFormats & RTAUDIO_SINT16) {
      config.format = SampleFormat::I16;
    } else if (info.nativeFormats & (RTAUDIO_SINT32 | RTAUDIO_SINT24)) {
      // 24-bit samples have no format of their own here; 32 bits hold them without loss.
      config.format = SampleFormat::I32;
    } else if (info.nativeFormats & RTAUDIO_SINT8) {
      config.format = SampleFormat::I8;
    } else if (info.nativeFormats & RTAUDIO_FLOAT64) {
      config.format = SampleFormat::F64;
    } else {
      return Err("the device reports no sample format");
    }
    return config;
  }

  // The returned stream is open but not started. The handler belongs to this call from the
  // beginning and is destroyed on each failing path. The format is checked before the server is
  // contacted at all.
  Result<std::unique_ptr<InputStream>> build_input_stream(
      const InputConfig& config, std::unique_ptr<InputHandler> handler) override {
    bool format_ok = false;
    const RtAudioFormat format = to_rtaudio_format(config.format, format_ok);
    if (!format_ok) {
      return Err("sample format " + std::string(sample_format_name(config.format)) +
                 " is not supported by the audio system");
    }
    auto api = open_for_this_device();
    if (!api) return Err(std::move(api).error());
    auto stream =
        std::make_unique<RtInputStream>(std::move(*api), std::move(handler), config.channels);
    RtAudio::StreamParameters params;
    params.deviceId = entry_.index;
    params.nChannels = config.channels;
    params.firstChannel = 0;
    auto opened =
        stream->open_stream(nullptr, &params, format, config.sample_rate, &RtInputStream::on_data);
    if (!opened) return Err(std::move(opened).error());
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  // Opens and starts in one go, so the stream is already running when this returns. The caller
  // decides how long it lives: destroying the Playback waits for the queued output and closes the
  // stream.
  Result<std::unique_ptr<Playback>> play(std::span<const float> mono,
                                         std::uint32_t sample_rate) override {
    if (entry_.info.outputChannels == 0) return Err("the device has no output");
    auto api = open_for_this_device();
    if (!api) return Err(std::move(api).error());
    auto playback = std::make_unique<RtPlayback>(std::move(*api), mono);
    RtAudio::StreamParameters params;
    params.deviceId = entry_.index;
    params.nChannels = 1;  // the server mixes mono into the device's own channels and rate
    params.firstChannel = 0;
    auto opened =
        playback->open_stream(&params, nullptr, RTAUDIO_FLOAT32, sample_rate, &RtPlayback::on_data);
    if (!opened) return Err(std::move(opened).error());
    // On failure `playback` is destroyed here, which closes the stream it had opened.
    if (auto started = playback->start(); !started) return Err(std::move(started).error());
    return std::unique_ptr<Playback>(std::move(playback));
  }

 private:
  // A fresh RtAudio instance on which this device still sits at the same index: the list may
  // have changed since it was read.
  Result<std::unique_ptr<RtAudio>> open_for_this_device() const {
    auto api = open_api();
    if (!api) return api;
    try {
      // The instance checked here is the one returned, so the index is verified where it will be
      // used. If another device has moved to index 3, say, its name differs and the opening is
      // refused; the old device is not searched for at other indices.
      const RtAudio::DeviceInfo now = (*api)->getDeviceInfo(entry_.index);
      if (!now.probed || now.name != entry_.info.name) {
        return Err("the audio device is no longer available: " + entry_.info.name);
      }
    } catch (const RtAudioError& e) {
      return Err(e.getMessage());
    }
    return api;
  }

  DeviceEntry entry_;
};

// Keeps no state: each call lists the devices anew, so a change of devices or defaults shows at
// the next call.
class PulseAudioSystem final : public AudioSystem {
 public:
  Result<std::vector<std::unique_ptr<AudioDevice>>> input_devices() override {
    return devices([](const RtAudio::DeviceInfo& info) { return info.inputChannels > 0; });
  }
  std::unique_ptr<AudioDevice> default_input_device() override {
    return default_device(
        [](const RtAudio::DeviceInfo& i) { return i.isDefaultInput && i.inputChannels > 0; });
  }
  Result<std::vector<std::unique_ptr<AudioDevice>>> output_devices() override {
    return devices([](const RtAudio::DeviceInfo& info) { return info.outputChannels > 0; });
  }
  std::unique_ptr<AudioDevice> default_output_device() override {
    return default_device(
        [](const RtAudio::DeviceInfo& i) { return i.isDefaultOutput && i.outputChannels > 0; });
  }

 private:
  // A failed listing is an error, while a listing without a match gives an empty vector.
  template <class Pred>
  static Result<std::vector<std::unique_ptr<AudioDevice>>> devices(Pred keep) {
    auto entries = enumerate_devices();
    if (!entries) return Err(std::move(entries).error());
    std::vector<std::unique_ptr<AudioDevice>> out;
    for (auto& entry : *entries) {
      if (keep(entry.info)) out.push_back(std::make_unique<RtDevice>(std::move(entry)));
    }
    return out;
  }
  // Null stands for a failed listing as well as for no match, since the return type has no room
  // for an error text.
  template <class Pred>
  static std::unique_ptr<AudioDevice> default_device(Pred is_default) {
    auto entries = enumerate_devices();
    if (!entries) return nullptr;
    for (auto& entry : *entries) {
      if (is_default(entry.info)) return std::make_unique<RtDevice>(std::move(entry));
    }
    return nullptr;
  }
};

}  // namespace

std::shared_ptr<AudioSystem> make_pulse_audio_system() {
  return std::make_shared<PulseAudioSystem>();
}

}  // namespace quillor::platform
