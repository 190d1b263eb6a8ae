#pragma once
// Whether the server's XTest keyboard devices hold a key: the core keyboard's state (XQueryKeymap)
// can show a key up while an XTest device still holds it, and such a key swallows the next XTest
// press of it as a repeat. Include it after the other headers: Xlib's macros clash with them.

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>

#include <cstring>

namespace quillor::testing {

inline bool down_on_xtest_keyboards(Display* d, unsigned key) {
  bool down = false;
  int count = 0;
  XDeviceInfo* devices = XListInputDevices(d, &count);
  for (int i = 0; i < count; ++i) {
    if (devices[i].use != IsXExtensionKeyboard || std::strstr(devices[i].name, "XTEST") == nullptr)
      continue;
    XDevice* device = XOpenDevice(d, devices[i].id);
    if (device == nullptr) continue;
    if (XDeviceState* state = XQueryDeviceState(d, device)) {
      XInputClass* cls = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (cls->c_class == KeyClass) {
          const auto* keys = reinterpret_cast<const XKeyState*>(cls);
          down = down || ((keys->keys[key / 8] >> (key % 8)) & 1);
        }
        cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(d, device);
  }
  XFreeDeviceList(devices);
  return down;
}

}  // namespace quillor::testing
