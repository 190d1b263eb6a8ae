#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/open_url/url_opener.hpp"

namespace quillor::fakes {

// Records every address it is asked to open; fails with the text the test set, if any.
class FakeUrlOpener final : public platform::UrlOpener {
 public:
  Result<void> open(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    if (failure_) return Err(*failure_);
    return Ok();
  }
  void fail_with(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  std::optional<std::string> failure_;
};

}  // namespace quillor::fakes
