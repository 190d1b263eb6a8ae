#pragma once

#include <memory>

#include "platform/audio/audio_system.hpp"

namespace quillor::platform {

// The audio device layer on RtAudio's PulseAudio backend. A device's name is the name RtAudio
// reports for the server's source or sink (its description, such as "Monitor of Speakers").
// The server is the one libpulse finds (PULSE_SERVER, else the session's own).
std::shared_ptr<AudioSystem> make_pulse_audio_system();

}  // namespace quillor::platform
