#pragma once
// The hotkey side's host: a dictation controller that records
// its calls and models a session (recording, then finishing), the hotkey members, a clock and a
// spawner, an event recorder and a focus flag. Header-only; thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hotkey/hotkey_host.hpp"
#include "hotkey/raw_hotkeys.hpp"

namespace quillor::fakes {

class FakeHotkeyHost final : public hotkey::HotkeyHost {
 public:
  enum class Phase { none, recording, finishing };
  struct Emitted {
    std::string event;
    OrderedJson payload;
  };

  FakeHotkeyHost(asio::any_io_executor executor, Clock& clock, platform::GlobalShortcuts& shortcuts,
                 hotkey::RawHotkeys& raw)
      : executor_(std::move(executor)), clock_(clock), shortcuts_(shortcuts), raw_(raw) {}

  // --- behaviour knobs (set before use) ---
  // Virtual or real time that start_dictation spends opening the microphone.
  Clock::duration start_delay{};
  // False: the start fails after its delay (no session, as without a token).
  std::atomic<bool> start_succeeds{true};
  // True: a stop ends the session at once; false: it stays finishing until finish().
  std::atomic<bool> finish_on_stop{true};
  std::atomic<bool> paused_flag{false};
  std::atomic<bool> toggle_flag{false};
  std::atomic<bool> focused{true};
  // When set, asked instead of `focused` (tests that look at the real keyboard focus).
  std::function<bool()> focus_provider;
  // Called on start_dictation's entry and when "listening" is reached (benchmarks).
  std::function<void()> on_start_entered;
  std::function<void()> on_listening;

  // --- observations ---
  int starts() const {
    return locked([&] { return starts_; });
  }
  int stops() const {
    return locked([&] { return stops_; });
  }
  int cancels() const {
    return locked([&] { return cancels_; });
  }
  Phase phase() const { return phase_.load(); }
  std::vector<std::string> calls() const {
    return locked([&] { return calls_; });
  }
  std::vector<Emitted> emitted() const {
    return locked([&] { return emitted_; });
  }

  // Ends a finishing session as the controller does when its final transcript was handled.
  void finish() {
    set_phase(Phase::none);
    press_.session_ended();
  }

  // Waits (real time, for tests with real threads) until `pred` holds; false after `timeout`.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      lock.unlock();
      const bool done = pred();
      lock.lock();
      if (done) return true;
      if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(20))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline)
        return pred();
    }
  }

  // --- HotkeyHost ---
  bool dictating() const override { return phase_.load() != Phase::none; }
  bool paused() const override { return paused_flag.load(); }
  bool toggle_mode() const override { return toggle_flag.load(); }

  Task<void> start_dictation() override {
    if (on_start_entered) on_start_entered();
    {
      std::lock_guard lock(mutex_);
      starts_ += 1;
      calls_.push_back("start");
    }
    cv_.notify_all();
    if (paused()) co_return;
    // The controller's session slot: one start at a time, and none while a session exists.
    if (dictating() || starting_.exchange(true)) {
      co_return;
    }
    co_await clock_.sleep_for(start_delay);
    starting_.store(false);
    if (!start_succeeds.load()) {
      record("start failed");
      co_return;
    }
    set_phase(Phase::recording);
    record("listening");
    if (on_listening) on_listening();
  }

  Task<void> stop_dictation() override {
    {
      std::lock_guard lock(mutex_);
      stops_ += 1;
      calls_.push_back("stop");
    }
    cv_.notify_all();
    if (phase() != Phase::recording) co_return;
    if (finish_on_stop.load()) {
      set_phase(Phase::none);
      press_.session_ended();
    } else {
      set_phase(Phase::finishing);
    }
    record("transcribing");
    co_return;
  }

  Task<void> cancel_dictation() override {
    {
      std::lock_guard lock(mutex_);
      cancels_ += 1;
      calls_.push_back("cancel");
    }
    cv_.notify_all();
    if (phase() == Phase::none) co_return;
    set_phase(Phase::none);
    press_.session_ended();
    record("idle");
    co_return;
  }

  hotkey::HotkeyPressCell& press_state() override { return press_; }
  hotkey::RegisteredHotkey& registered_hotkey() override { return registered_; }
  void spawn(Task<void> task) override { Spawner::spawn(executor_, std::move(task)); }
  Clock& clock() override { return clock_; }
  platform::GlobalShortcuts& global_shortcuts() override { return shortcuts_; }
  void emit(std::string_view event, const OrderedJson& payload) override {
    {
      std::lock_guard lock(mutex_);
      emitted_.push_back({std::string(event), payload});
    }
    cv_.notify_all();
  }
  bool main_window_focused() const override {
    return focus_provider ? focus_provider() : focused.load();
  }
  hotkey::RawHotkeys& raw_hotkeys() override { return raw_; }

 private:
  template <class F>
  std::invoke_result_t<F> locked(F f) const {
    std::lock_guard lock(mutex_);
    return f();
  }
  void set_phase(Phase p) {
    {
      std::lock_guard lock(mutex_);
      phase_.store(p);
    }
    cv_.notify_all();
  }
  void record(std::string what) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(what));
    }
    cv_.notify_all();
  }

  asio::any_io_executor executor_;
  Clock& clock_;
  platform::GlobalShortcuts& shortcuts_;
  hotkey::RawHotkeys& raw_;
  hotkey::HotkeyPressCell press_;
  hotkey::RegisteredHotkey registered_;
  std::atomic<bool> starting_{false};
  std::atomic<Phase> phase_{Phase::none};

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int starts_ = 0;
  int stops_ = 0;
  int cancels_ = 0;
  std::vector<std::string> calls_;
  std::vector<Emitted> emitted_;
};

}  // namespace quillor::fakes
