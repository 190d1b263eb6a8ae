#pragma once
// Collects the X protocol errors of one Xlib connection as values. Xlib's error handler is
// process-wide (the default one exits, and GDK owns it in the program), so each of our own
// connections registers a per-display extension hook that takes its errors first.
//
// Thread contract: one trap per Display, used on the thread that uses the Display.

#include <X11/Xlib.h>

#include <optional>
#include <string>

namespace quillor::platform {

class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits for the server to process every request sent so far and answers the first error
  // since the last call, described with `what`; none when there was no error.
  std::optional<std::string> sync_and_take(const char* what);

 private:
  Display* display_;
  int extension_ = 0;
};

}  // namespace quillor::platform
