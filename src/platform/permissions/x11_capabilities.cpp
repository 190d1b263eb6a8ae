/*
 * Fills both answers over one short-lived connection to the default display; without a display
 * both stay false.
 */
#include "platform/permissions/x11_capabilities.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <memory>

namespace quillor::platform {

X11Capabilities read_x11_capabilities() {
  X11Capabilities out;
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return out;
  int opcode = 0, event = 0, error = 0;
  out.synthetic_input = XQueryExtension(display.get(), "XTEST", &opcode, &event, &error);
  if (XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) {
    // The call replaces the requested 2.1 with the server's answer, so a 2.0 server leaves minor
    // at 0 and raw_input false.
    int major = 2, minor = 1;
    out.raw_input = XIQueryVersion(display.get(), &major, &minor) == Success &&
                    (major > 2 || (major == 2 && minor >= 1));
  }
  return out;
}

}  // namespace quillor::platform
