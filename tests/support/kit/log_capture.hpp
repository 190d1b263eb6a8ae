/*
 * Routes log lines into a vector under a mutex, so a test can read them while other threads still
 * log.
 */
#pragma once
// Captures the process log output for the life of the object.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/log.hpp"

namespace quillor::kit {

class LogCapture {
 public:
  explicit LogCapture(const char* filter = "trace") {
    // Whatever output was installed before is removed and does not come back when the capture
    // ends.
    log::uninstall_output();
    // A filter text that does not parse falls back to a default-constructed Filter.
    auto parsed = log::Filter::parse(filter);
    (void)log::install_output_to(log::OutputOptions{false, parsed ? *parsed : log::Filter{}},
                                 [this](std::string_view line) {
                                   std::lock_guard lock(mutex_);
                                   lines_.emplace_back(line);
                                 });
  }
  // The callback holds `this`, so it is uninstalled before the lines and the mutex are destroyed.
  ~LogCapture() { log::uninstall_output(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines that contain `part`.
  std::vector<std::string> with(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quillor::kit
