#include "platform/keyboard/spare_key_keeper_x11.hpp"

#include <algorithm>

#include "platform/x11/x11_error_trap.hpp"

namespace quillor::platform {

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

}  // namespace

SpareKeyKeeper::SpareKeyKeeper(std::string display)
    : display_(std::move(display)), thread_([this] { run(); }) {}

SpareKeyKeeper::~SpareKeyKeeper() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::optional<SpareKeyRecord> SpareKeyKeeper::acquire(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return !held_; })) return std::nullopt;
  held_ = true;
  return record_;
}

void SpareKeyKeeper::release(SpareKeyRecord record) {
  {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
    held_ = false;
  }
  changed_.notify_all();
}

bool SpareKeyKeeper::restored() {
  std::lock_guard lock(mutex_);
  return !held_ && record_.keys.empty();
}

void SpareKeyKeeper::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || (!held_ && !record_.keys.empty()); });
    if (record_.keys.empty()) return;  // stopping with nothing mapped
    // Until the deadline; a connection that adopts the keys meanwhile moves it.
    if (changed_.wait_until(lock, record_.safe_after, [&] { return held_; })) continue;
    held_ = true;
    const SpareKeyRecord record = record_;
    lock.unlock();
    unmap(record);
    lock.lock();
    record_ = {};
    held_ = false;
    changed_.notify_all();
  }
}

// Takes our symbols off the keys that still carry exactly them; a key that carries anything else
// belongs to a layout set since and is left alone. The server is grabbed from reading the map to
// writing it, so a layout set meanwhile by another client is never overwritten with a stale copy.
void SpareKeyKeeper::unmap(const SpareKeyRecord& record) {
  std::unique_ptr<Display, DisplayCloser> display(
      XOpenDisplay(display_.empty() ? nullptr : display_.c_str()));
  if (!display) return;
  X11ErrorTrap trap(display.get());
  XGrabServer(display.get());
  XkbDescOwner xkb(XkbGetMap(display.get(), kKeySymbolParts, XkbUseCoreKbd));
  if (xkb) {
    XkbMapChangesRec changes{};
    int first = 256, last = -1;
    for (const auto& [key, symbols] : record.keys) {
      if (key < xkb->min_key_code || key > xkb->max_key_code) continue;
      if (key_symbols(xkb.get(), key) != symbols) continue;
      if (!set_key_symbols(xkb.get(), key, {}, changes)) continue;
      first = std::min<int>(first, key);
      last = std::max<int>(last, key);
    }
    if (last >= 0) send_key_symbols(display.get(), xkb.get(), changes, first, last);
  }
  XUngrabServer(display.get());
  (void)trap.sync_and_take("restoring spare keys");
}

}  // namespace quillor::platform
