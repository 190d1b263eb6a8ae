#pragma once
// The application side of the settings sync: the record in force, its writers' lock, the file,
// the launch-at-login switch and the event, all recorded.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "auth/settings_sync.hpp"

namespace quillor::testing {

class SettingsHostFake final : public auth::SettingsHost {
 public:
  explicit SettingsHostFake(Settings initial = {}) : record_(std::move(initial)) {}

  Settings copy() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(on_copy_, nullptr);
      ++copies_;
    }
    if (hook) hook();
    std::lock_guard lock(mutex_);
    return record_;
  }
  void replace(Settings next) override {
    std::lock_guard lock(mutex_);
    record_ = std::move(next);
  }
  std::unique_lock<std::mutex> lock_writers() override { return std::unique_lock(writers_); }
  Result<void> save(const Settings& settings) override {
    std::lock_guard lock(mutex_);
    if (fail_save) return Err(Error("Permission denied").context("writing /x/settings.json"));
    saved.push_back(settings);
    return Ok();
  }
  void apply_autostart(bool enabled) override {
    std::lock_guard lock(mutex_);
    autostart_calls.push_back(enabled);
  }
  void emit_settings_changed(const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events.push_back(payload);
  }

  // What set_settings does with an accepted record: store and save under the writers' lock.
  // Notes whether it had to wait for another writer.
  void set_settings(const Settings& next) {
    std::unique_lock writers(writers_, std::try_to_lock);
    if (!writers.owns_lock()) {
      had_to_wait = true;
      writers.lock();
    }
    replace(next);
    (void)save(next);
  }

  // Runs once, inside the next copy().
  void on_next_copy(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_copy_ = std::move(hook);
  }
  Settings record() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  bool fail_save = false;
  std::vector<Settings> saved;
  std::vector<bool> autostart_calls;
  std::vector<std::string> events;
  std::atomic<bool> had_to_wait{false};

 private:
  mutable std::mutex mutex_;
  std::mutex writers_;
  Settings record_;
  mutable std::function<void()> on_copy_;
  mutable int copies_ = 0;
};

}  // namespace quillor::testing
