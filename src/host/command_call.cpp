// Replies to page command calls: answered once, rejected when the last handle goes unanswered.

#include "host/command_call.hpp"
#include <fmt/format.h>

#include <atomic>

#include "host/command_request.hpp"
#include "host/scheme_response.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"

namespace quillor::host {

// Shared by all copies of a `Reply`, so its destructor runs when the last copy goes.
struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
  std::string command;
  ~State() {
    // Claims the answer as `resolve` and `reject` do; a call already settled ends here.
    if (done.exchange(true) || !sink) return;
    const std::string shown = shown_command(command);
    log::warn("quillor::host::ipc", "command {} was not answered", escape_control(command));
    sink(false, json_string(fmt::format("command {} was not answered", shown)));
  }
};

Reply Reply::make(Sink sink) {
  return make(std::string(), std::move(sink));
}

Reply Reply::make(std::string command, Sink sink) {
  Reply r;
  r.state_ = std::make_shared<State>();
  r.state_->sink = std::move(sink);
  r.state_->command = std::move(command);
  return r;
}

void Reply::resolve(const OrderedJson& value) const {
  // The exchange tests and sets `done` in one step: of two threads answering together, only one
  // reaches the sink. A default-made `Reply` has no state and ignores answers.
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, dump_json(value));
}
void Reply::resolve(const Json& value) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, dump_json(value));
}
void Reply::resolve_json_text(std::string json_text) const {
  if (!state_ || state_->done.exchange(true)) return;
  // The text is not parsed, so malformed JSON would reach the sink.
  state_->sink(true, replace_invalid_utf8(json_text));
}
void Reply::reject(const std::string& error_text) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(false, json_string(error_text));
}
void Reply::leave_unanswered() const {
  // Setting `done` without calling the sink silences the destructor and later answers.
  if (state_) state_->done = true;
}
bool Reply::answered() const {
  // Also true after `leave_unanswered`, and possibly before the sink has returned.
  return state_ && state_->done.load();
}

}  // namespace quillor::host
