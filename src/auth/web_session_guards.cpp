/*
 * Remembers when a sign-in last failed and tells whether the next must wait.
 */
#include "auth/web_session_guards.hpp"

namespace quillor::auth {

void WebSessionGuards::note_sign_in_failure(Clock::time_point now) {
  std::lock_guard lock(failure_mutex_);
  last_failure_ = now;
}

bool WebSessionGuards::sign_in_held_back(Clock::time_point now) const {
  std::lock_guard lock(failure_mutex_);
  if (!last_failure_) return false;
  // After a failure at 100 s, 159 s is held back and 160 s is not.
  const auto elapsed = now < *last_failure_ ? Clock::duration::zero() : now - *last_failure_;
  return elapsed < SIGN_IN_RETRY_DELAY;
}

}  // namespace quillor::auth
