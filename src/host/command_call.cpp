// Replies to page command calls: answered once, rejected when the last handle goes unanswered.

#include "host/command_call.hpp"
#include <fmt/format.h>

#include <atomic>

#include "host/scheme_response.hpp"

namespace quillor::host {

struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};
  std::string command;
  ~State() {
    if (!done.exchange(true) && sink)
      sink(false, json_string(fmt::format("command {} was not answered", command)));
  }
};

Reply Reply::make(Sink sink) {
  Reply r;
  r.state_ = std::make_shared<State>();
  r.state_->sink = std::move(sink);
  return r;
}

void Reply::resolve(const OrderedJson& value) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, value.dump());
}
void Reply::resolve(const Json& value) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, value.dump());
}
void Reply::resolve_json_text(std::string json_text) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(true, std::move(json_text));
}
void Reply::reject(const std::string& error_text) const {
  if (!state_ || state_->done.exchange(true)) return;
  state_->sink(false, json_string(error_text));
}
bool Reply::answered() const {
  return state_ && state_->done.load();
}

}  // namespace quillor::host
