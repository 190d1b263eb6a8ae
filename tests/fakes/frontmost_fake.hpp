#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/frontmost/frontmost.hpp"

namespace quillor::fakes {

// Answers whatever owner name the test set (none: no qualifying window).
class FakeFrontmostApp final : public platform::FrontmostAppService {
 public:
  std::optional<std::string> frontmost_owner_name() override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  void set(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> name_;
};

}  // namespace quillor::fakes
