#pragma once
// The two guards that keep web-session reports from piling up work: the pause after a failed
// sign-in and the flag that allows one web-session task at a time. One pair per process, held by
// the account state.
//
// Thread-safe: the flag changes only by atomic swaps; the failure time is read and written under
// its own mutex, with no other lock held.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"

namespace quillor::auth {

inline constexpr std::chrono::seconds SIGN_IN_RETRY_DELAY{60};

class WebSessionGuards {
 public:
  // LAST_SIGN_IN_FAILURE := now.
  void note_sign_in_failure(Clock::time_point now);
  // True while less than SIGN_IN_RETRY_DELAY has passed since the last failure (a failure time
  // later than now counts as no time passed).
  bool sign_in_held_back(Clock::time_point now) const;

  // Test-and-set of WEB_SESSION_BUSY: true when this caller set it.
  bool try_begin() { return !busy_.exchange(true); }
  bool busy() const { return busy_.load(); }

  // Clears the busy flag once, from whichever comes first: the task's end or the destruction of
  // what the task owns, so a task dropped unfinished releases the flag too, and a late
  // destruction never clears the flag of a newer task.
  class Release {
   public:
    explicit Release(WebSessionGuards* guards) : guards_(guards) {}
    ~Release() { release(); }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    void release() {
      if (!done_.exchange(true)) guards_->busy_.store(false);
    }

   private:
    WebSessionGuards* guards_;
    std::atomic<bool> done_{false};
  };

 private:
  std::atomic<bool> busy_{false};
  mutable std::mutex failure_mutex_;
  std::optional<Clock::time_point> last_failure_;
};

}  // namespace quillor::auth
