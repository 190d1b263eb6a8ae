/*
 * Gives the audio tests two routes to the same view of capture output: a sink that stores what is
 * sent to it directly, and a polling loop that drains a channel into a snapshot. In both, one list
 * keeps frames and levels in arrival order, and the accessors filter copies out of it. Log capture
 * stands apart: it takes over the log output for its own lifetime.
 */
#pragma once
// Helpers shared by the audio tests: a sink that records what the processor sends, a log
// capture, and collection of a capture channel with a deadline.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio_message.hpp"
#include "audio/audio_processor.hpp"
#include "runtime/log.hpp"
#include "runtime/queue.hpp"

namespace quillor::audio::test {

// What the processor sent, in order: a frame or a level.
struct Sent {
  bool is_level = false;
  float level = 0.0f;
  AudioFrame frame{};
};

class RecordingSink final : public AudioSink {
 public:
  void send_level(float level) override { sent.push_back(Sent{true, level, {}}); }
  void send_frame(const AudioFrame& frame) override { sent.push_back(Sent{false, 0.0f, frame}); }

  std::vector<AudioFrame> frames() const {
    std::vector<AudioFrame> out;
    for (const auto& s : sent) {
      if (!s.is_level) out.push_back(s.frame);
    }
    return out;
  }
  std::vector<float> levels() const {
    std::vector<float> out;
    for (const auto& s : sent) {
      if (s.is_level) out.push_back(s.level);
    }
    return out;
  }

  std::vector<Sent> sent;
};

class LogCapture {
 public:
  LogCapture() {
    // An output installed earlier is removed before this one goes in.
    log::uninstall_output();
    auto filter = log::Filter::parse("trace");
    auto installed = log::install_output_to(
        log::OutputOptions{false, filter ? *filter : log::Filter{}}, [this](std::string_view line) {
          // Locked because audio threads can log while the test thread reads.
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        });
    (void)installed;
  }
  // Members are destroyed after this body, so the callback is removed while the mutex and the
  // lines it uses still exist.
  ~LogCapture() { log::uninstall_output(); }
  // The installed callback holds this object's address; a copy would not be the one that receives
  // lines.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that contain `text`.
  std::vector<std::string> matching(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Collected {
  std::vector<AudioMessage> messages;
  // Set when collect() saw the close; stays false after an early return or a time-out.
  bool closed = false;

  std::vector<AudioFrame> frames() const {
    std::vector<AudioFrame> out;
    for (const auto& m : messages) {
      if (auto* f = std::get_if<AudioMessage::Frame>(&m.item)) out.push_back(f->samples);
    }
    return out;
  }
  std::vector<float> levels() const {
    std::vector<float> out;
    for (const auto& m : messages) {
      if (auto* l = std::get_if<AudioMessage::Level>(&m.item)) out.push_back(l->value);
    }
    return out;
  }
  // The first failure, or null if there was none. The pointer leads into `messages`, so it must
  // not outlive this object or a change to that vector.
  const AudioMessage::Failed* failure() const {
    for (const auto& m : messages) {
      if (auto* f = std::get_if<AudioMessage::Failed>(&m.item)) return f;
    }
    return nullptr;
  }
};

// Takes messages until the channel closes or `until` holds for what was taken, polling up to
// `timeout`.
inline Collected collect(Receiver<AudioMessage>& rx,
                         const std::function<bool(const Collected&)>& until = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  Collected got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto m = rx.try_receive()) {
      got.messages.push_back(std::move(*m));
      // The predicate sees everything taken so far and is asked only after a new message.
      if (until && until(got)) return got;
      continue;
    }
    if (rx.is_closed()) {
      got.closed = true;
      return got;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

}  // namespace quillor::audio::test
