#pragma once
// An in-memory global-shortcut service: shortcuts "taken by another application" are refused as
// in use, and fire() delivers an event to the handler as the service's thread would. Header-only.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/grabs/global_shortcuts.hpp"

namespace quillor::fakes {

class FakeGlobalShortcuts final : public platform::GlobalShortcuts {
 public:
  // Marks a shortcut as held by another application.
  void take_elsewhere(const platform::Shortcut& s) {
    std::lock_guard lock(mutex_);
    taken_.push_back(s);
  }

  Result<void> register_shortcut(const platform::Shortcut& s) override {
    std::lock_guard lock(mutex_);
    log_.push_back("register " + platform::accelerator_text(s));
    if (contains(registered_, s))
      return Err(fmt::format("'{}' is already registered", platform::accelerator_text(s)));
    if (contains(taken_, s))
      return Err(
          fmt::format("'{}' is in use by another application", platform::accelerator_text(s)));
    registered_.push_back(s);
    return Ok();
  }
  Result<void> unregister_shortcut(const platform::Shortcut& s) override {
    std::lock_guard lock(mutex_);
    log_.push_back("unregister " + platform::accelerator_text(s));
    auto it = std::find(registered_.begin(), registered_.end(), s);
    if (it == registered_.end())
      return Err(fmt::format("'{}' is not registered", platform::accelerator_text(s)));
    registered_.erase(it);
    return Ok();
  }
  void unregister_all() override {
    std::lock_guard lock(mutex_);
    registered_.clear();
  }
  bool is_registered(const platform::Shortcut& s) const override {
    std::lock_guard lock(mutex_);
    return contains(registered_, s);
  }
  using GlobalShortcuts::is_registered;
  void set_handler(Handler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Delivers an event for `s` whether or not it is registered (the service only reports
  // registered ones; tests use this to show that the receiver checks too).
  void fire(const platform::Shortcut& s, platform::ShortcutState state) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    if (h) h(s, state);
  }

  std::vector<platform::Shortcut> registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  // "register ctrl+shift+d", "unregister ..." in call order.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }

 private:
  static bool contains(const std::vector<platform::Shortcut>& v, const platform::Shortcut& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }
  mutable std::mutex mutex_;
  std::vector<platform::Shortcut> registered_;
  std::vector<platform::Shortcut> taken_;
  std::vector<std::string> log_;
  Handler handler_;
};

}  // namespace quillor::fakes
