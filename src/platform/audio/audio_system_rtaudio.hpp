#pragma once
// The program's set-up still includes the layer under this name; the layer itself is
// platform/audio/audio_system_pulse.hpp.
#include "platform/audio/audio_system_pulse.hpp"
