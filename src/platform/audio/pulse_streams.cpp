/*
 * Opens capture and playback streams on PulseAudio, each on a PulseLoop of its own. The two open
 * functions check the format, connect a loop through the gate, build the stream object and connect
 * it under the loop's lock. A capture stream begins corked and delivers nothing until start()
 * uncorks it; then on_read() hands blocks to the handler. A playback stream runs at once, and
 * on_write() feeds it the sound and then silence. The destructors take the lock to close the
 * stream and release it before they end the loop.
 */
#include "platform/audio/pulse_streams.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>

namespace quillor::platform::pulse {
namespace {

using namespace std::chrono_literals;

// Linux allows 15 characters for a thread name; the longer of these two uses all 15.
constexpr const char* kCaptureThreadName = "quillor-mic-cb";
constexpr const char* kPlaybackThreadName = "quillor-beep-cb";
// Longest a closing sound waits for the server to play what it was given.
constexpr auto kDrainBound = 2s;
// A playback stream's buffer: short, so that closing it does not wait long for the tail.
constexpr auto kPlaybackBuffer = 40ms;
// Capture blocks: what the server delivers at once is handed on in pieces of at most this
// many frames.
constexpr std::size_t kMaxBlockFrames = 4096;

// Gives up the reference but does not disconnect: a connected stream goes through close_locked()
// first, with the loop's lock held.
struct StreamUnref {
  void operator()(pa_stream* s) const { pa_stream_unref(s); }
};
using StreamPtr = std::unique_ptr<pa_stream, StreamUnref>;

// The NE formats are in the machine's own byte order, so the handler can read the samples as plain
// numbers. Formats without a case here, I8 and F64 among them, give no value, and the opening is
// refused.
std::optional<pa_sample_format_t> pulse_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

// Rounded to whole frames by libpulse: 10 ms of 48000 Hz stereo float is 480 frames of 8 bytes, so
// 3840 bytes.
std::uint32_t bytes_for(std::chrono::milliseconds span, const pa_sample_spec& spec) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(
      static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count()),
      &spec));
}

// With the loop's lock held: waits until the stream has left the creating state; its error when
// it is not ready then.
Result<void> wait_until_ready(PulseLoop& loop, pa_stream* stream, Deadline deadline,
                              const char* what) {
  const auto waited =
      loop.wait([&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline);
  if (waited == PulseLoop::Wait::TimedOut) {
    return Err(std::string("the audio server did not open the ") + what + " in time");
  }
  // This covers a lost connection too: wait() reports Lost only after its condition has failed, so
  // the stream is still in the creating state then and not ready.
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return Err(std::string("the audio server could not open the ") + what + ": " +
               loop.error_text());
  }
  return Ok();
}

// Stream teardown with the loop's lock held: no callback of the stream runs after this.
void close_locked(StreamPtr& stream) {
  if (!stream) return;
  // The callbacks go before the disconnect; otherwise on_state() could take the intended end of a
  // running capture for a failure and report it to the handler.
  pa_stream_set_state_callback(stream.get(), nullptr, nullptr);
  pa_stream_set_read_callback(stream.get(), nullptr, nullptr);
  pa_stream_set_write_callback(stream.get(), nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream.get()))) pa_stream_disconnect(stream.get());
  stream.reset();
}

// Must not be destroyed from within a handler call: that runs on the loop's thread with the lock
// held, and the destructor takes the lock and joins that thread.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(std::unique_ptr<PulseLoop> loop, std::unique_ptr<InputHandler> handler,
                   const pa_sample_spec& spec)
      : loop_(std::move(loop)),
        handler_(std::move(handler)),
        sample_bytes_(pa_sample_size(&spec)),
        max_block_samples_(kMaxBlockFrames * spec.channels) {}

  ~PulseInputStream() override {
    {
      // Released again before the loop is reset, because the event thread needs the lock to come
      // to its end.
      PulseLoop::Lock lock(*loop_);
      close_locked(stream_);
    }
    loop_.reset();  // ends the event thread before the handler goes
    handler_.reset();
  }

  // With the loop's lock held.
  Result<void> connect(const std::optional<std::string>& device, const pa_sample_spec& spec,
                       Deadline deadline) {
    stream_.reset(pa_stream_new(loop_->context(), kClientName, &spec, nullptr));
    if (!stream_) return Err("the audio server refused the input format: " + loop_->error_text());
    // Both callbacks are in place before the stream connects, so the state changes that
    // wait_until_ready() sleeps on are signalled.
    pa_stream_set_state_callback(stream_.get(), &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_.get(), &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    // -1 leaves a value to the server. Of these fields, tlength, prebuf and minreq matter only for
    // playback, and fragsize only for recording.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for a delivery about every 10 ms; together with PA_STREAM_ADJUST_LATENCY the server
    // tries to fit the device's latency to it.
    attr.fragsize = bytes_for(10ms, spec);
    int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED;
    // A stream on a named device must stay there, so the server may not move it to another one.
    // Without a name it is free to follow the default.
    if (device) flags |= PA_STREAM_DONT_MOVE;
    if (pa_stream_connect_record(stream_.get(), device ? device->c_str() : nullptr, &attr,
                                 static_cast<pa_stream_flags_t>(flags)) < 0) {
      return Err("the audio server could not open the input stream: " + loop_->error_text());
    }
    return wait_until_ready(*loop_, stream_.get(), deadline, "input stream");
  }

  PulseLoop& loop() { return *loop_; }

  // Uncorks the stream and waits for the server's answer, so success means that the server has
  // agreed and not merely that the request was sent.
  Result<void> start() override {
    PulseLoop::Lock lock(*loop_);
    if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) {
      return Err("the input stream is no longer open: " + loop_->error_text());
    }
    // Set before the uncork: audio may arrive while the wait below has released the lock, even
    // ahead of the answer, and delivering() would drop it.
    running_.store(true, std::memory_order_release);
    struct Answer {
      PulseLoop* loop;
      int outcome = -1;  // -1: none yet, 0: refused, 1: done
    } answer{loop_.get()};
    // Declared after `lock` and `answer`, so on each way out it is cancelled while the lock is
    // held and before `answer` goes. A late reply cannot write to a dead object.
    PulseOperation uncork(pa_stream_cork(
        stream_.get(), 0,
        [](pa_stream*, int success, void* user) {
          auto* a = static_cast<Answer*>(user);
          a->outcome = success ? 1 : 0;
          a->loop->signal();
        },
        &answer));
    if (!uncork) return fail_start();
    // start() is given no deadline, so the 2 s of kDrainBound limit this wait as well.
    const auto waited = loop_->wait(
        [&] {
          return answer.outcome >= 0 || pa_stream_get_state(stream_.get()) != PA_STREAM_READY;
        },
        std::chrono::steady_clock::now() + kDrainBound);
    if (waited == PulseLoop::Wait::TimedOut) {
      running_.store(false, std::memory_order_release);
      return Err("the audio server did not start the input stream in time");
    }
    // Catches a refusal (0) and also a stream or connection that was lost before any answer came
    // (-1).
    if (answer.outcome != 1) return fail_start();
    return Ok();
  }

 private:
  // Clearing running_ stops deliveries, and on_state() then leaves a later end of the stream
  // unreported, since the caller already has the error.
  Result<void> fail_start() {
    running_.store(false, std::memory_order_release);
    return Err("the audio server could not start the input stream: " + loop_->error_text());
  }

  // The real-time path: on the loop's thread; no lock of ours, no allocation, no log, no wait.
  static void on_read(pa_stream* stream, std::size_t /*bytes*/, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    // One call may find several fragments queued, so it reads until none is left.
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means that the buffer is empty, and there is nothing to drop then.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // No data with a length is a hole in the stream: nothing to deliver.
      if (data != nullptr && self->delivering()) self->deliver(data, bytes);
      // Needed for holes and for unwanted data too: without the drop, the next peek would return
      // the same fragment again.
      pa_stream_drop(stream);
    }
  }

  bool delivering() const {
    return running_.load(std::memory_order_acquire) && !failed_.load(std::memory_order_acquire);
  }

  // With 2 channels of F32 a sample has 4 bytes and a block at most 8192 samples, so 40000 bytes
  // are 10000 samples and go out as 8192 and then 1808. The handler gets a pointer into libpulse's
  // buffer, valid only until the drop in on_read().
  void deliver(const void* data, std::size_t bytes) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    std::size_t samples = bytes / sample_bytes_;
    while (samples > 0) {
      const std::size_t n = std::min(samples, max_block_samples_);
      handler_->on_input_data(at, n);
      at += n * sample_bytes_;
      samples -= n;
    }
  }

  static void on_state(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    // Before start() a failure is the answer of the opening call or of start(), so the handler
    // hears of it only while running_ is set, and the exchange limits that to one report.
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) &&
        self->running_.load(std::memory_order_acquire) &&
        !self->failed_.exchange(true, std::memory_order_acq_rel)) {
      // 0 means that the connection itself has no error, as when the server ends just this stream;
      // the fixed text is used then.
      const int error = pa_context_errno(self->loop_->context());
      self->handler_->on_stream_error(error != 0 ? pa_strerror(error)
                                                 : "the audio server closed the input stream");
    }
    // Outside the condition, because wait_until_ready() and start() sleep on state changes of
    // every kind.
    self->loop_->signal();
  }

  std::unique_ptr<PulseLoop> loop_;
  std::unique_ptr<InputHandler> handler_;
  StreamPtr stream_;
  // Bytes of one sample of one channel, not of a frame: 4 for F32, 2 for I16.
  std::size_t sample_bytes_;
  // A multiple of the channel count, so splitting a delivery does not cut a frame in two.
  std::size_t max_block_samples_;
  // Set and cleared by start(), read by the callbacks on the loop's thread.
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
};

// Plays one mono float sound from its own copy, so the caller's span may go once the stream is
// open. The owner keeps the object while the sound should play; destroying it can block for up to
// kDrainBound.
class PulsePlayback final : public Playback {
 public:
  PulsePlayback(std::unique_ptr<PulseLoop> loop, std::span<const float> mono)
      : loop_(std::move(loop)), samples_(mono.begin(), mono.end()) {}

  // Lets the server play what it was given (the samples and the silence after them), at most
  // kDrainBound, then closes: an output with more latency than the caller's wait would
  // otherwise cut the sound short.
  ~PulsePlayback() override {
    {
      PulseLoop::Lock lock(*loop_);
      // Set before the drain: from now on on_write() adds no more silence once the samples are
      // used up, so the buffer can run empty and the drain can finish.
      closing_ = true;
      if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) {
        bool drained = false;
        struct Answer {
          PulseLoop* loop;
          bool* drained;
        } answer{loop_.get(), &drained};
        // Declared last, so it is cancelled before `answer` and `drained` go, with the lock still
        // held.
        PulseOperation drain(pa_stream_drain(
            stream_.get(),
            [](pa_stream*, int, void* user) {
              auto* a = static_cast<Answer*>(user);
              *a->drained = true;
              a->loop->signal();
            },
            &answer));
        if (drain) {
          // The result is not looked at: drained, lost or out of time, the stream is closed next.
          loop_->wait(
              [&] { return drained || pa_stream_get_state(stream_.get()) != PA_STREAM_READY; },
              std::chrono::steady_clock::now() + kDrainBound);
        }
      }
      close_locked(stream_);
    }
    loop_.reset();
  }

  PulseLoop& loop() { return *loop_; }

  // With the loop's lock held.
  Result<void> connect(const std::optional<std::string>& device, const pa_sample_spec& spec,
                       Deadline deadline) {
    stream_.reset(pa_stream_new(loop_->context(), kClientName, &spec, nullptr));
    if (!stream_) return Err("the audio server refused the sound's format: " + loop_->error_text());
    pa_stream_set_state_callback(
        stream_.get(), [](pa_stream*, void* user) { static_cast<PulseLoop*>(user)->signal(); },
        loop_.get());
    // The stream is not corked, so the server's first request for data through this callback sets
    // the sound going without a separate start.
    pa_stream_set_write_callback(stream_.get(), &PulsePlayback::on_write, this);
    pa_buffer_attr attr;
    attr.maxlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // 40 ms of mono float at 48000 Hz are 1920 frames, or 7680 bytes.
    attr.tlength = bytes_for(kPlaybackBuffer, spec);
    int flags = PA_STREAM_ADJUST_LATENCY;
    if (device) flags |= PA_STREAM_DONT_MOVE;
    if (pa_stream_connect_playback(stream_.get(), device ? device->c_str() : nullptr, &attr,
                                   static_cast<pa_stream_flags_t>(flags), nullptr, nullptr) < 0) {
      return Err("the audio server could not open the output: " + loop_->error_text());
    }
    return wait_until_ready(*loop_, stream_.get(), deadline, "output");
  }

 private:
  // On the loop's thread: the sound, then silence until the stream closes.
  static void on_write(pa_stream* stream, std::size_t bytes, void* user) {
    auto* self = static_cast<PulsePlayback*>(user);
    // `bytes` is what the server asks for in all; the buffer offered for one write may be smaller,
    // so it is filled in several rounds if need be. A rest shorter than one float is left alone.
    while (bytes >= sizeof(float)) {
      const bool done = self->position_ >= self->samples_.size();
      if (done && self->closing_) return;
      void* data = nullptr;
      std::size_t n = bytes;
      if (pa_stream_begin_write(stream, &data, &n) < 0 || data == nullptr) return;
      // Cuts the size to what was asked for and to whole floats: 4098 bytes become 4096.
      n = std::min(n, bytes) / sizeof(float) * sizeof(float);
      if (n == 0) {
        // A buffer taken with pa_stream_begin_write() has to be either written or cancelled.
        pa_stream_cancel_write(stream);
        return;
      }
      auto* out = static_cast<float*>(data);
      const std::size_t frames = n / sizeof(float);
      // For 2400 samples and requests of 1920 frames, the first round takes 1920, the second takes
      // 480 and adds 1440 zeros, and later ones take 0 and write silence. position_ stops at the
      // size, so the subtraction cannot go below zero.
      const std::size_t take = std::min(frames, self->samples_.size() - self->position_);
      std::copy_n(self->samples_.data() + self->position_, take, out);
      std::fill(out + take, out + frames, 0.0f);
      self->position_ += take;
      if (pa_stream_write(stream, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      bytes -= n;
    }
  }

  std::unique_ptr<PulseLoop> loop_;
  StreamPtr stream_;
  std::vector<float> samples_;
  std::size_t position_ = 0;  // the loop's thread only
  bool closing_ = false;      // under the loop's lock
};

}  // namespace

Result<std::unique_ptr<InputStream>> open_input_stream(const std::optional<std::string>& device,
                                                       const InputConfig& config,
                                                       std::unique_ptr<InputHandler> handler,
                                                       ConnectGate& gate, Deadline deadline) {
  const auto format = pulse_format(config.format);
  if (!format) {
    return Err("sample format " + std::string(sample_format_name(config.format)) +
               " is not supported by the audio system");
  }
  pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
  // The channel count is compared before the cast to 8 bits can mislead: 258 channels would become
  // 2 in `spec` and pass as valid. pa_sample_spec_valid() then refuses a count or rate of 0 and
  // rates that are too high.
  if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
    return Err("the audio system cannot record " + std::to_string(config.channels) +
               " channels at " + std::to_string(config.sample_rate) + " Hz");
  }
  auto loop = PulseLoop::connect(kCaptureThreadName, gate, deadline);
  if (!loop) return Err(std::move(loop).error());
  // The handler now belongs to the stream object, so a failed connect below destroys it along with
  // the stream.
  auto stream = std::make_unique<PulseInputStream>(std::move(*loop), std::move(handler), spec);
  Result<void> connected = Ok();
  {
    // The stream is destroyed (which takes the lock) only after the lock is released.
    auto& raw = *stream;
    PulseLoop::Lock lock(raw.loop());
    // Connects inside the lock because the error texts read the connection's last error, which
    // another callback could change once the lock is free.
    connected = raw.connect(device, spec, deadline);
  }
  if (!connected) return Err(std::move(connected).error());
  return std::unique_ptr<InputStream>(std::move(stream));
}

Result<std::unique_ptr<Playback>> open_playback(const std::optional<std::string>& device,
                                                std::span<const float> mono,
                                                std::uint32_t sample_rate, ConnectGate& gate,
                                                Deadline deadline) {
  // One channel, whatever the device has; the server spreads it and converts the rate.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sample_rate, 1};
  if (!pa_sample_spec_valid(&spec)) {
    return Err("the audio system cannot play at " + std::to_string(sample_rate) + " Hz");
  }
  auto loop = PulseLoop::connect(kPlaybackThreadName, gate, deadline);
  if (!loop) return Err(std::move(loop).error());
  auto playback = std::make_unique<PulsePlayback>(std::move(*loop), mono);
  Result<void> connected = Ok();
  {
    auto& raw = *playback;
    PulseLoop::Lock lock(raw.loop());
    connected = raw.connect(device, spec, deadline);
  }
  // Returning here destroys `playback`: the drain is skipped unless the stream is ready, and the
  // loop is shut down.
  if (!connected) return Err(std::move(connected).error());
  return std::unique_ptr<Playback>(std::move(playback));
}

}  // namespace quillor::platform::pulse
