#pragma once

#include <memory>

#include "platform/audio/audio_system.hpp"

namespace quillor::platform {

// The audio device layer on the PulseAudio client library (PulseAudio, or PipeWire's PulseAudio
// server). A device's name is its description ("Monitor of Speakers") while no other device of
// the same kind shares it, else the server's own identifier of it. The default devices are the
// server's own: their streams are opened without a device name, so they go wherever the server
// sends its default. The server is the one libpulse finds (PULSE_SERVER, else the session's own).
// Every listing and every stream uses a connection of its own, so calls from different threads
// never wait for one another; each wait on the server is bounded.
std::shared_ptr<AudioSystem> make_pulse_audio_system();

}  // namespace quillor::platform
