#pragma once
// The X server's keyboard device other than XTest's: it stands for the user's own keyboard in
// tests that press keys through XTestFakeDeviceKeyEvent, so the events do not come from XTest.
// Include it after the other headers: Xlib's macros clash with them.

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

#include <cstring>

namespace quillor::testing {

// The first extension keyboard whose name does not say XTEST; nullptr when there is none. Close
// it with XCloseDevice.
inline XDevice* open_physical_keyboard(Display* d) {
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  XDevice* physical = nullptr;
  for (int i = 0; i < count && physical == nullptr; ++i) {
    if (devices[i].use == IsXExtensionKeyboard &&
        std::strstr(devices[i].name, "XTEST") == nullptr) {
      physical = XOpenDevice(d, devices[i].id);
    }
  }
  XFreeDeviceList(devices);
  return physical;
}

}  // namespace quillor::testing
