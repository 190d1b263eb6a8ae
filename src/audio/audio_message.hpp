#pragma once
// What a microphone capture delivers to its owner, and the gain cell that the audio callback
// reads on every block.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace quillor::audio {

inline constexpr std::size_t FRAME_SAMPLES = 320;  // 20 ms at 16 kHz

using AudioFrame = std::array<std::int16_t, FRAME_SAMPLES>;

// One item of a capture's channel.
struct AudioMessage {
  // 20 ms of 16 kHz mono audio that passed the silence gate.
  struct Frame {
    AudioFrame samples{};
  };
  // Microphone level of the latest frame, 0 to 1.
  struct Level {
    float value = 0.0f;
  };
  // The capture ended because its stream failed while running (the microphone went away or
  // the audio server stopped). Always the last item; the channel closes after it.
  struct Failed {
    std::string message;
  };

  std::variant<Frame, Level, Failed> item;
};

// The user's microphone gain as a 32-bit float. Written by the settings, read without a lock by
// the audio callback once per block.
using GainCell = std::atomic<float>;
static_assert(GainCell::is_always_lock_free);

}  // namespace quillor::audio
