/*
 * Finds the core master keyboard, then reads the key state of each slave keyboard attached to it
 * and merges the result into one of two tables, XTest or others. A device that cannot be opened or
 * queried adds nothing.
 */
#include "platform/keyboard/keys_down_x11.hpp"

#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>

#include <string_view>

namespace quillor::platform {

namespace {

void add_keys_of(Display* display, int device_id, std::array<bool, 256>& down) {
  XDevice* device = XOpenDevice(display, static_cast<XID>(device_id));
  if (device == nullptr) return;
  if (XDeviceState* state = XQueryDeviceState(display, device)) {
    auto* cls = state->data;
    for (int c = 0; c < state->num_classes; ++c) {
      if (cls->c_class == KeyClass) {
        const auto* key_state = reinterpret_cast<const XKeyState*>(cls);
        for (int k = 0; k < 256; ++k) {
          // One bit per key code: key 37 is bit 5 of byte 4. Bits are only ever set, so several
          // devices add up in one table.
          if ((key_state->keys[k / 8] >> (k % 8)) & 1) down[static_cast<std::size_t>(k)] = true;
        }
      }
      // The class records differ in size and lie back to back, so the step is the record's own
      // length in bytes.
      cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
    }
    XFreeDeviceState(state);
  }
  XCloseDevice(display, device);
}

}  // namespace

SlaveKeysDown keys_down_on_core_slaves(Display* display) {
  SlaveKeysDown down;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  if (devices == nullptr) return down;
  int core = -1;
  for (int i = 0; i < count; ++i) {
    // The first master keyboard serves as the fallback until one with the standard name replaces
    // it.
    if (devices[i].use == XIMasterKeyboard &&
        (core < 0 || std::string_view(devices[i].name) == "Virtual core keyboard")) {
      core = devices[i].deviceid;
    }
  }
  for (int i = 0; i < count; ++i) {
    const auto& info = devices[i];
    if (info.use != XISlaveKeyboard || info.attachment != core) continue;
    // The server names its XTest devices so; the raw listener tells them apart the same way.
    const bool xtest = std::string_view(info.name).find("XTEST") != std::string_view::npos;
    add_keys_of(display, info.deviceid, xtest ? down.xtest : down.others);
  }
  XIFreeDeviceInfo(devices);
  return down;
}

}  // namespace quillor::platform
