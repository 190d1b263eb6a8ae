#pragma once
// Input streams and sound playback on the audio server, each over a connection of its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/audio/audio_system.hpp"
#include "platform/audio/pulse_loop.hpp"

namespace quillor::platform::pulse {

// Opens (does not start) a recording stream on the source named `device` (the server's name),
// or on the server's default source when none. A named source is never swapped for another:
// when it goes away the stream fails.
Result<std::unique_ptr<InputStream>> open_input_stream(const std::optional<std::string>& device,
                                                       const InputConfig& config,
                                                       std::unique_ptr<InputHandler> handler,
                                                       ConnectGate& gate, Deadline deadline);

// Opens a playback stream on the sink named `device`, or on the server's default sink when
// none, and starts playing a copy of `mono` followed by silence.
Result<std::unique_ptr<Playback>> open_playback(const std::optional<std::string>& device,
                                                std::span<const float> mono,
                                                std::uint32_t sample_rate, ConnectGate& gate,
                                                Deadline deadline);

}  // namespace quillor::platform::pulse
