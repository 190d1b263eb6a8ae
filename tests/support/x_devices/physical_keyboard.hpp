#pragma once
// The X server's keyboard device other than XTest's: it stands for the user's own keyboard in
// tests that press keys through XTestFakeDeviceKeyEvent, so the events do not come from XTest.
// Include it after the other headers: Xlib's macros clash with them.

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <vector>

namespace quillor::testing {

class PhysicalKeyboard {
 public:
  // Opens the first extension keyboard whose name does not say XTEST; device() is nullptr when
  // there is none.
  explicit PhysicalKeyboard(Display* d) : d_(d) {
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(d, &count);
    for (int i = 0; i < count && device_ == nullptr; ++i) {
      if (devices[i].use == IsXExtensionKeyboard &&
          std::strstr(devices[i].name, "XTEST") == nullptr) {
        device_ = XOpenDevice(d, devices[i].id);
      }
    }
    XFreeDeviceList(devices);
  }
  PhysicalKeyboard(const PhysicalKeyboard&) = delete;
  PhysicalKeyboard& operator=(const PhysicalKeyboard&) = delete;

  // Lets go of every key named by release_at_end, on this keyboard and on XTest's, whatever
  // happened: a key a failed test left down on the XTest device would swallow a later XTest
  // press of it (by another test program on the same server).
  ~PhysicalKeyboard() {
    for (unsigned key : release_) {
      if (device_ != nullptr)
        XTestFakeDeviceKeyEvent(d_, device_, key, False, nullptr, 0, CurrentTime);
      XTestFakeKeyEvent(d_, key, False, CurrentTime);
    }
    XSync(d_, False);
    if (device_ != nullptr) XCloseDevice(d_, device_);
  }

  XDevice* device() const { return device_; }
  void release_at_end(unsigned key) { release_.push_back(key); }

 private:
  Display* d_;
  XDevice* device_ = nullptr;
  std::vector<unsigned> release_;
};

}  // namespace quillor::testing
