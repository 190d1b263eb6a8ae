#pragma once
// Microphone capture. Each capture runs on its own thread, "quillor-audio" (short for
// "quillor-audio-capture": Linux keeps 15 characters of a thread name), which opens the chosen or
// the default input device and forwards what the audio callback produces into the caller's
// channel until the capture is stopped or its stream fails.
//
// Thread contract: start_audio_capture and stop_capture block their calling thread for a bounded
// time (at most the start time-out; one stop poll plus the audio system's close). The audio
// callback hands frames and levels to the capture thread through a lock-free ring and never
// touches the channel.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/audio_message.hpp"
#include "platform/audio/audio_system.hpp"
#include "runtime/queue.hpp"
#include "runtime/result.hpp"
#include "runtime/thread.hpp"

namespace quillor::audio {

inline constexpr std::chrono::milliseconds CAPTURE_START_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds CAPTURE_STOP_POLL{25};

struct CaptureOptions {
  // The device name as the audio system reports it; none: the system default input. A named
  // device is never replaced by the default one.
  std::optional<std::string> device_name;
  bool noise_suppression = false;
  // Hold back silence (toggle mode).
  bool gate = false;
  std::chrono::milliseconds start_timeout = CAPTURE_START_TIMEOUT;
};

namespace detail {
struct CaptureShared;
}

// A running capture: its stop flag and its thread. Stopping or destroying the handle ends the
// capture and waits for its thread. Move-only.
class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&& other) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  ~CaptureHandle();

  // Sets the stop flag and waits until the capture thread has ended. Does nothing when the
  // handle is empty or already stopped.
  void stop();
  // False once stopped (or for an empty handle). A capture whose stream failed has ended on its
  // own but stays active until stopped.
  bool active() const { return shared_ != nullptr; }

 private:
  friend Result<CaptureHandle> start_audio_capture(std::shared_ptr<platform::AudioSystem>,
                                                   CaptureOptions, std::shared_ptr<const GainCell>,
                                                   Sender<AudioMessage>);
  CaptureHandle(std::shared_ptr<detail::CaptureShared> shared, Thread thread);

  std::shared_ptr<detail::CaptureShared> shared_;
  Thread thread_;
};

// Starts a capture and waits until its microphone is open and running (at most
// options.start_timeout). Frames and levels go into `sink`; a stream failure after the start
// ends the capture with one AudioMessage::Failed, and the channel closes when the capture ends.
// Errors: "spawning audio capture thread", "audio capture start timed out", "audio capture
// failed to start: {}" with the opening error's text.
Result<CaptureHandle> start_audio_capture(std::shared_ptr<platform::AudioSystem> audio,
                                          CaptureOptions options,
                                          std::shared_ptr<const GainCell> gain,
                                          Sender<AudioMessage> sink);

// Ends the capture and waits for its thread.
void stop_capture(CaptureHandle handle);

}  // namespace quillor::audio
