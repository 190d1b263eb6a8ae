#pragma once
// The tray's pause item, once the tray is built: the dictation controller's shell port sets its
// text, the tray puts the item in. Thread-safe.

#include <mutex>
#include <optional>
#include <string>

#include "host/tray.hpp"
#include "runtime/result.hpp"

namespace quillor::wiring {

class PauseItemSlot {
 public:
  void set(host::MenuItem item) {
    std::lock_guard lock(mutex_);
    item_ = std::move(item);
  }
  // No item yet (the tray is not built, or the program runs without one): nothing to change.
  Result<void> set_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (!item_) return Ok();
    return item_->set_text(text);
  }

 private:
  std::mutex mutex_;
  std::optional<host::MenuItem> item_;
};

}  // namespace quillor::wiring
