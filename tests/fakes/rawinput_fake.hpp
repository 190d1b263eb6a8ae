#pragma once
// A raw-input service driven by the test: opens can be made to fail, events are pushed into the
// open connection and delivered on the listener thread, and a connection can be "lost". Also the
// injection engine's quiet period as two settable values. Header-only; thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "hotkey/raw_hotkeys.hpp"
#include "platform/rawinput/raw_input.hpp"

namespace quillor::fakes {

class FakeInjectionQuiet final : public hotkey::InjectionQuiet {
 public:
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<bool> suppressed{false};
  std::uint64_t injections_in_flight() const override { return in_flight.load(); }
  bool input_suppressed() const override { return suppressed.load(); }
};

class FakeRawInput {
 public:
  // The opener to give the listener.
  platform::RawInputOpener opener() {
    return [this]() -> Result<std::unique_ptr<platform::RawInputSource>> {
      std::lock_guard lock(mutex_);
      opens_ += 1;
      cv_.notify_all();
      if (failures_left_ > 0) {
        failures_left_ -= 1;
        return Err(std::string("no input connection (test)"));
      }
      connected_ = true;
      lost_ = false;
      stopped_ = false;
      return std::unique_ptr<platform::RawInputSource>(std::make_unique<Source>(*this));
    };
  }

  void fail_next_opens(int n) {
    std::lock_guard lock(mutex_);
    failures_left_ = n;
  }
  // Queues an event for the open connection (or the next one).
  void push(const platform::RawInputEvent& e) {
    std::lock_guard lock(mutex_);
    queue_.push_back(e);
    cv_.notify_all();
  }
  // Breaks the open connection: its run() answers an error.
  void lose_connection() {
    std::lock_guard lock(mutex_);
    lost_ = true;
    cv_.notify_all();
  }
  int opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
  }
  bool connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  // Waits until every pushed event was delivered.
  bool wait_drained(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !delivering_; });
  }
  bool wait_opens(int n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return opens_ >= n; });
  }
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return connected_; });
  }

 private:
  class Source final : public platform::RawInputSource {
   public:
    explicit Source(FakeRawInput& hub) : hub_(hub) {}
    Result<void> run(const Callback& callback) override {
      std::unique_lock lock(hub_.mutex_);
      while (true) {
        hub_.cv_.wait(lock, [&] { return hub_.stopped_ || hub_.lost_ || !hub_.queue_.empty(); });
        if (hub_.stopped_) {
          hub_.connected_ = false;
          return Ok();
        }
        if (hub_.lost_) {
          hub_.connected_ = false;
          return Err(std::string("the input connection was lost (test)"));
        }
        const auto e = hub_.queue_.front();
        hub_.queue_.pop_front();
        hub_.delivering_ = true;
        lock.unlock();
        callback(e);
        lock.lock();
        hub_.delivering_ = false;
        hub_.cv_.notify_all();
      }
    }
    void stop() override {
      std::lock_guard lock(hub_.mutex_);
      hub_.stopped_ = true;
      hub_.cv_.notify_all();
    }

   private:
    FakeRawInput& hub_;
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<platform::RawInputEvent> queue_;
  int opens_ = 0;
  int failures_left_ = 0;
  bool connected_ = false;
  bool lost_ = false;
  bool stopped_ = false;
  bool delivering_ = false;
};

}  // namespace quillor::fakes
