/*
 * Keeps one process-wide version string behind a mutex; a later set overwrites the earlier one,
 * and readers get their own copy.
 */
#include "bridge/update_ready.hpp"

#include <mutex>

namespace quillor::bridge {
namespace {
struct Slot {
  std::mutex mutex;
  std::optional<std::string> version;
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

void set_update_ready(const std::string& version) {
  std::lock_guard lock(slot().mutex);
  slot().version = version;
}

std::optional<std::string> update_ready() {
  std::lock_guard lock(slot().mutex);
  return slot().version;
}

}  // namespace quillor::bridge
