#pragma once
// An Xlib connection for a service thread of ours. libX11's default handlers end the process on
// any protocol error and on a lost connection; these connections instead record their errors (a
// per-display hook) and report a lost connection through `lost()`, so a service can reconnect
// instead of dying. The lost connection needs the process-wide I/O error handler: ours takes our
// connections and hands every other one (GTK's) to the handler installed before it.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/x11_error_trap.hpp"
#include "runtime/result.hpp"

namespace quillor::platform {

class XConnection {
 public:
  // Opens `display_name` (empty: DISPLAY) and puts our I/O error handler back in front of the
  // installed one: GTK's initialisation installs its own, which ends the process. Connections
  // opened after GTK's initialisation are therefore safe.
  static Result<std::unique_ptr<XConnection>> open(const std::string& display_name = {});
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  Display* display() const { return display_; }
  int fd() const { return ConnectionNumber(display_); }
  // Set once the connection broke; every later Xlib call on it returns at once.
  bool lost() const { return lost_.load(); }

  // Protocol errors of this connection with a serial of at least `first_serial`, taken out of the
  // record (older ones are dropped). Call after XSync.
  std::vector<XErrorRecord> take_errors_since(unsigned long first_serial) {
    return trap_->take_since(first_serial);
  }

 private:
  explicit XConnection(Display* display);
  friend struct XConnectionAccess;
  Display* display_;
  std::atomic<bool> lost_{false};
  std::optional<X11ErrorTrap> trap_;
};

// Puts our I/O error handler in front of the installed one (idempotent). XConnection::open does
// it every time.
void install_x_error_routing();

}  // namespace quillor::platform
