/*
 * Keeps one error record per display in a map that all traps share under a single mutex. The
 * constructor adds the entry and installs on_error, which fills it while Xlib reads from the
 * connection. sync_and_take then empties it and formats the result.
 */
#include "platform/keyboard/x11_error_trap.hpp"

#include <mutex>
#include <string>
#include <unordered_map>

// Declares the per-display extension hooks; it also defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quillor::platform {

namespace {

struct Recorded {
  bool any = false;
  unsigned char error_code = 0;
  unsigned char request_code = 0;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<Display*, Recorded>& registry() {
  static std::unordered_map<Display*, Recorded> r;
  return r;
}

int on_error(Display* display, xError* error, XExtCodes*, int* ret_code) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(display);
  if (it == registry().end()) return False;  // not ours: let the process handler decide
  // Later errors are still swallowed, but they do not overwrite the first one.
  if (!it->second.any) it->second = {true, error->errorCode, error->majorCode};
  *ret_code = 0;
  return True;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  {
    std::lock_guard lock(registry_mutex());
    registry()[display_] = {};
  }
  if (XExtCodes* codes = XAddExtension(display_)) {
    extension_ = codes->extension;
    XESetError(display_, extension_, on_error);
  }
}

X11ErrorTrap::~X11ErrorTrap() {
  std::lock_guard lock(registry_mutex());
  // The hook stays installed; finding no entry, it now returns False.
  registry().erase(display_);
}

std::optional<std::string> X11ErrorTrap::sync_and_take(const char* what) {
  // Must run before the lock is taken: on_error runs inside this call on the same thread and locks
  // the same non-recursive mutex.
  XSync(display_, False);
  Recorded recorded;
  {
    std::lock_guard lock(registry_mutex());
    auto& entry = registry()[display_];
    recorded = entry;
    entry = {};
  }
  if (!recorded.any) return std::nullopt;
  char text[128] = {0};
  XGetErrorText(display_, recorded.error_code, text, sizeof text);
  return std::string(what) + ": X error " + text + " (request " +
         std::to_string(recorded.request_code) + ")";
}

}  // namespace quillor::platform
