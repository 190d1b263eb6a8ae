#include "fakes/audio_device_fake.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

namespace quillor::fakes {

namespace {

// Copies the samples' raw bytes and keeps the number of values beside them: three 16-bit samples
// give a count of 3 and 6 bytes.
template <class T>
FakeAudioBlock make_block(const std::vector<T>& samples) {
  FakeAudioBlock block;
  block.samples = samples.size();
  block.bytes.resize(samples.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!samples.empty()) std::memcpy(block.bytes.data(), samples.data(), block.bytes.size());
  return block;
}

}  // namespace

FakeAudioBlock FakeAudioBlock::f32(const std::vector<float>& samples) {
  return make_block(samples);
}
FakeAudioBlock FakeAudioBlock::i16(const std::vector<std::int16_t>& samples) {
  return make_block(samples);
}
FakeAudioBlock FakeAudioBlock::u16(const std::vector<std::uint16_t>& samples) {
  return make_block(samples);
}

// One stream's queue and stop flag, both guarded by the system's mutex. The system's list of
// running streams points at it, so the stream removes it there before it is destroyed.
struct FakeAudioSystem::StreamState {
  using Action = std::variant<FakeAudioBlock, std::string>;  // a block, or an error text
  std::deque<Action> actions;
  bool stopping = false;
};

class FakeInputStream final : public platform::InputStream {
 public:
  FakeInputStream(FakeAudioSystem& system, const FakeAudioDevice& device,
                  std::unique_ptr<platform::InputHandler> handler)
      : system_(system), device_(device), handler_(std::move(handler)) {
    std::lock_guard lock(system_.mutex_);
    // A stream counts as open from its construction, even if start() is never called or fails. The
    // destructor lowers this count but leaves the built count alone.
    ++system_.open_;
    ++system_.built_;
    system_.changed_locked();
  }

  // Must not run on the stream's own thread, for instance from inside its handler, since a thread
  // cannot join itself.
  ~FakeInputStream() override {
    {
      std::lock_guard lock(system_.mutex_);
      state_.stopping = true;
      system_.changed_locked();
    }
    // Joined with the mutex free, because run() needs it to see the stop flag. Afterwards no
    // handler call can be in progress.
    if (thread_.joinable()) thread_.join();
    // The handler goes before the open count falls, so whoever reads zero open streams knows that
    // the handlers are gone too.
    handler_.reset();
    std::lock_guard lock(system_.mutex_);
    std::erase(system_.running_, &state_);
    --system_.open_;
    system_.changed_locked();
  }

  Result<void> start() override {
    // Returns before the stream is listed as running, so feed() cannot pick a stream that failed
    // to start.
    if (device_.start_error) return Err(*device_.start_error);
    {
      std::lock_guard lock(system_.mutex_);
      // Copied, so a second stream on the same device delivers the same blocks again. They are
      // queued before the thread exists, and its first wait finds them at once.
      for (const auto& block : device_.blocks) state_.actions.emplace_back(block);
      if (device_.error_after_blocks) state_.actions.emplace_back(*device_.error_after_blocks);
      system_.running_.push_back(&state_);
    }
    thread_ = std::thread([this] { run(); });
    return Ok();
  }

 private:
  void run() {
    bool failed = false;
    for (;;) {
      FakeAudioSystem::StreamState::Action action;
      {
        std::unique_lock lock(system_.mutex_);
        // The condition variable is shared by the whole system, so a wake may be meant for another
        // stream; the predicate sorts that out.
        system_.changed_.wait(lock, [&] { return state_.stopping || !state_.actions.empty(); });
        // Stopping comes before queued work: blocks still waiting are dropped.
        if (state_.stopping) return;
        action = std::move(state_.actions.front());
        state_.actions.pop_front();
      }
      // The thread keeps emptying the queue until it is stopped. After a failure feed() still
      // returns true, but the delivered count no longer rises.
      if (failed) continue;  // a failed stream delivers nothing more
      if (auto* block = std::get_if<FakeAudioBlock>(&action)) {
        fake_audio_in_block = true;
        // Called without the mutex, so the handler may use the system's locking methods.
        handler_->on_input_data(block->bytes.data(), block->samples);
        fake_audio_in_block = false;
        // Counted after the handler returns, so a count of 3 means that three blocks have been
        // fully handled.
        std::lock_guard lock(system_.mutex_);
        ++system_.delivered_;
        system_.changed_locked();
      } else {
        handler_->on_stream_error(std::get<std::string>(action));
        failed = true;
      }
    }
  }

  FakeAudioSystem& system_;
  const FakeAudioDevice& device_;
  std::unique_ptr<platform::InputHandler> handler_;
  FakeAudioSystem::StreamState state_;
  std::thread thread_;
};

// Holds an index, since the vector of playbacks can move its elements as it grows. Closing marks
// the entry and does not erase it, which keeps the other indexes valid and the samples readable.
class FakePlaybackHandle final : public platform::Playback {
 public:
  FakePlaybackHandle(FakeAudioSystem& system, std::size_t index) : system_(system), index_(index) {}
  ~FakePlaybackHandle() override {
    std::lock_guard lock(system_.mutex_);
    system_.playbacks_[index_].closed = true;
    system_.changed_locked();
  }

 private:
  FakeAudioSystem& system_;
  std::size_t index_;
};

class FakeDevice final : public platform::AudioDevice {
 public:
  FakeDevice(FakeAudioSystem& system, std::size_t index)
      : system_(system), device_(system.devices.at(index)) {}

  Result<std::string> name() const override {
    if (!device_.name) return Err("the device's name cannot be read");
    return *device_.name;
  }
  std::optional<std::string> description() const override { return device_.description; }

  Result<platform::InputConfig> default_input_config() const override {
    if (!device_.input) return Err("the device offers no input configuration");
    return *device_.input;
  }

  // The hook runs first, without the mutex and even when the build then fails. The requested
  // configuration is ignored: blocks arrive in the format the test gave them.
  Result<std::unique_ptr<platform::InputStream>> build_input_stream(
      const platform::InputConfig& /*config*/,
      std::unique_ptr<platform::InputHandler> handler) override {
    if (device_.on_build) device_.on_build();
    if (device_.build_error) return Err(*device_.build_error);
    return std::unique_ptr<platform::InputStream>(
        std::make_unique<FakeInputStream>(system_, device_, std::move(handler)));
  }

  Result<std::unique_ptr<platform::Playback>> play(std::span<const float> mono,
                                                   std::uint32_t sample_rate) override {
    if (!device_.has_output) return Err("the device has no output");
    if (device_.play_error) return Err(*device_.play_error);
    std::lock_guard lock(system_.mutex_);
    FakePlayback played;
    played.device = device_.name.value_or("");
    played.samples.assign(mono.begin(), mono.end());
    played.sample_rate = sample_rate;
    system_.playbacks_.push_back(std::move(played));
    system_.changed_locked();
    // The index is read under the same lock as the push, so it cannot belong to another thread's
    // playback.
    return std::unique_ptr<platform::Playback>(
        std::make_unique<FakePlaybackHandle>(system_, system_.playbacks_.size() - 1));
  }

 private:
  FakeAudioSystem& system_;
  const FakeAudioDevice& device_;
};

FakeAudioSystem::~FakeAudioSystem() = default;

std::unique_ptr<platform::AudioDevice> FakeAudioSystem::make_device(std::size_t index) {
  return std::make_unique<FakeDevice>(*this, index);
}

Result<std::vector<std::unique_ptr<platform::AudioDevice>>> FakeAudioSystem::input_devices() {
  if (list_error) return Err(*list_error);
  std::vector<std::unique_ptr<platform::AudioDevice>> out;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // The index counts all devices, not the listed ones: with inputs on devices 0 and 2, the
    // second entry refers to device 2.
    if (devices[i].has_input) out.push_back(make_device(i));
  }
  return out;
}

Result<std::unique_ptr<platform::AudioDevice>> FakeAudioSystem::default_input_device() {
  if (list_error) return Err(*list_error);
  if (!default_input) return std::unique_ptr<platform::AudioDevice>();
  return make_device(*default_input);
}

Result<std::vector<std::unique_ptr<platform::AudioDevice>>> FakeAudioSystem::output_devices() {
  if (list_error) return Err(*list_error);
  std::vector<std::unique_ptr<platform::AudioDevice>> out;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].has_output) out.push_back(make_device(i));
  }
  return out;
}

Result<std::unique_ptr<platform::AudioDevice>> FakeAudioSystem::default_output_device() {
  if (list_error) return Err(*list_error);
  if (!default_output) return std::unique_ptr<platform::AudioDevice>();
  return make_device(*default_output);
}

// Only queues the block, for the stream started last; false means none is running. Delivery
// happens later on the stream's thread.
bool FakeAudioSystem::feed(FakeAudioBlock block) {
  std::lock_guard lock(mutex_);
  if (running_.empty()) return false;
  running_.back()->actions.emplace_back(std::move(block));
  changed_locked();
  return true;
}

// The error queues behind blocks already waiting, so those are delivered first.
bool FakeAudioSystem::fail_stream(std::string message) {
  std::lock_guard lock(mutex_);
  if (running_.empty()) return false;
  running_.back()->actions.emplace_back(std::move(message));
  changed_locked();
  return true;
}

std::size_t FakeAudioSystem::blocks_delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::size_t FakeAudioSystem::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t FakeAudioSystem::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

// Checks the condition again after each change until it holds or the time is up. It is called
// without the mutex, because it may use accessors that lock it.
bool FakeAudioSystem::wait_until(const std::function<bool()>& pred,
                                 std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Read before the condition is checked, so no change is missed: if the number goes from 7 to 8
    // during the check, the wait below returns at once.
    const std::uint64_t seen = generation_;
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
      lock.unlock();
      // One last check at the deadline, for a condition that came true without a change being
      // signalled.
      return pred();
    }
  }
}

std::vector<FakePlayback> FakeAudioSystem::playbacks() const {
  std::lock_guard lock(mutex_);
  return playbacks_;
}

// The caller must hold the mutex. All waiters are woken, because stream threads and tests wait on
// the same variable for different things.
void FakeAudioSystem::changed_locked() {
  ++generation_;
  changed_.notify_all();
}

}  // namespace quillor::fakes
