#include "platform/x11/x11_error_trap.hpp"

#include <map>
#include <mutex>
#include <string>

// Declares the per-display extension hooks; it also defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace quillor::platform {

namespace {

constexpr std::size_t kMaxKeptErrors = 64;

struct Trapped {
  const X11ErrorTrap* owner = nullptr;
  std::vector<XErrorRecord> errors;
};

struct Registry {
  std::mutex mutex;
  std::map<Display*, Trapped> displays;
};

Registry& registry() {
  static auto* r = new Registry();  // lives for the process: hooks may run during exit
  return *r;
}

int on_error(Display* display, xError* error, XExtCodes*, int* ret_code) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(display);
  if (it == r.displays.end()) return False;  // not ours: let the process handler decide
  auto& errors = it->second.errors;
  // The first error is the one a trap reports, the newest ones are those a caller asks for.
  if (errors.size() >= kMaxKeptErrors) errors.erase(errors.begin() + 1);
  // Xlib has just set the last request read from this error's sequence number.
  errors.push_back({LastKnownRequestProcessed(display), error->errorCode, error->majorCode});
  *ret_code = 0;
  return True;
}

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display) {
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.displays[display_] = Trapped{this, {}};
  }
  if (XExtCodes* codes = XAddExtension(display_)) XESetError(display_, codes->extension, on_error);
}

X11ErrorTrap::~X11ErrorTrap() {
  // The display may be closed already and its address given to another connection: only drop
  // our own entry.
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.displays.find(display_); it != r.displays.end() && it->second.owner == this)
    r.displays.erase(it);
}

std::vector<XErrorRecord> X11ErrorTrap::take_since(unsigned long first_serial) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.displays.find(display_);
  if (it == r.displays.end()) return {};
  std::vector<XErrorRecord> out;
  for (const auto& e : it->second.errors) {
    if (e.serial >= first_serial) out.push_back(e);
  }
  it->second.errors.clear();
  return out;
}

std::optional<std::string> X11ErrorTrap::sync_and_take(const char* what) {
  XSync(display_, False);
  const auto errors = take_since(0);
  if (errors.empty()) return std::nullopt;
  char text[128] = {0};
  XGetErrorText(display_, errors.front().error_code, text, sizeof text);
  return std::string(what) + ": X error " + text + " (request " +
         std::to_string(errors.front().request_code) + ")";
}

}  // namespace quillor::platform
