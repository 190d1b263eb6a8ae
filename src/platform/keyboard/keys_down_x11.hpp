#pragma once
// Which keys the slave keyboards of the core keyboard hold, as the server records them per device.
// The core keyboard's own state merges them all and is changed by any XTest event, so only the
// slaves tell whether a key is still held by a keyboard of the user or only by XTest.
//
// Thread contract: on the thread that uses the Display; protocol errors (a device unplugged
// meanwhile) go to the connection's error trap.

#include <X11/Xlib.h>

#include <array>

namespace quillor::platform {

struct SlaveKeysDown {
  std::array<bool, 256> xtest{};   // on the XTest devices (synthetic input of any client)
  std::array<bool, 256> others{};  // on every other keyboard (the user's own)
};

SlaveKeysDown keys_down_on_core_slaves(Display* display);

}  // namespace quillor::platform
