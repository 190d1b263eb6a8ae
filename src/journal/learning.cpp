/*
 * Holds one session and the last published state behind one mutex, and writes a state as JSON.
 * install fills an empty slot, set_skip and set_stop raise flags on the session in it, and record
 * or remove_if empties it again.
 */
#include "journal/learning.hpp"

namespace quillor::journal {

OrderedJson to_json(const LearnState& state) {
  OrderedJson o = OrderedJson::object();
  o["active"] = state.active;
  o["ehr"] = state.ehr;
  o["displayName"] = state.display_name;
  o["headings"] = state.headings;
  o["index"] = state.index;
  o["learned"] = state.learned;
  if (state.error) o["error"] = *state.error;
  return o;
}

bool LearnSlot::install(std::shared_ptr<LearnSession> session) {
  std::lock_guard lock(mutex_);
  if (session_) return false;
  session_ = std::move(session);
  return true;
}

bool LearnSlot::remove_if(const std::shared_ptr<LearnSession>& session) {
  std::lock_guard lock(mutex_);
  if (!session_ || session_ != session) return false;
  session_.reset();
  return true;
}

void LearnSlot::record(const LearnState& state) {
  std::lock_guard lock(mutex_);
  // An inactive state frees the slot under the same lock that stores it, so nobody finds the slot
  // freed with the old state still in last_. A later remove_if for that session answers false.
  if (!state.active) session_.reset();
  last_ = state;
}

void LearnSlot::set_skip() {
  std::lock_guard lock(mutex_);
  if (session_) session_->skip.store(true);
}

void LearnSlot::set_stop() {
  std::lock_guard lock(mutex_);
  if (session_) session_->stop.store(true);
}

std::optional<LearnState> LearnSlot::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

bool LearnSlot::running() const {
  std::lock_guard lock(mutex_);
  return session_ != nullptr;
}

}  // namespace quillor::journal
