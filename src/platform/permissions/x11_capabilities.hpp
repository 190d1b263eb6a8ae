#pragma once
// The X11 counterparts of the accessibility and input-monitoring checks: whether this display
// accepts synthetic keyboard input (XTest) and delivers raw input events (XInput 2.1 or later).
// Each call opens its own connection; any thread.

namespace quillor::platform {

struct X11Capabilities {
  bool synthetic_input = false;  // XTest present
  bool raw_input = false;        // XInput 2.1+ present
};

X11Capabilities read_x11_capabilities();

}  // namespace quillor::platform
