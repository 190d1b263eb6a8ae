#pragma once
// Waiting for a condition that another thread brings about: polled until it holds or the
// deadline passes, never a guessed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace quillor::kit {

// Answers whether `done` held before `limit` ran out (it is asked once more at the end).
inline bool poll_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

}  // namespace quillor::kit
