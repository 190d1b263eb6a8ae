#pragma once
// Collects the X protocol errors of one Xlib connection as values. Xlib's error handler is
// process-wide (the default one exits, and GDK owns it in the program), so each of our own
// connections registers a per-display extension hook that takes its errors first. Every X11 user
// of ours goes through this one trap: the service threads' XConnection holds one, and short-lived
// connections (the keyboard service's) hold one of their own.
//
// Thread contract: one trap per Display, used on the thread that uses the Display.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

namespace quillor::platform {

struct XErrorRecord {
  unsigned long serial = 0;
  int error_code = 0;
  int request_code = 0;
};

class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(Display* display);
  ~X11ErrorTrap();
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

  // Waits for the server to process every request sent so far and answers the first error
  // since the last call, described with `what`; none when there was no error.
  std::optional<std::string> sync_and_take(const char* what);

  // The errors with a serial of at least `first_serial`, taken out of the record (older ones are
  // dropped). Call after XSync.
  std::vector<XErrorRecord> take_since(unsigned long first_serial);

 private:
  Display* display_;
};

}  // namespace quillor::platform
