#pragma once
// One page command call as native sees it and the reply that answers it.
//
// Thread contract: a `Reply` is thread-safe; answering it finishes the page's request on the main
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/web_view.hpp"
#include "runtime/json.hpp"

namespace quillor::host {

// Answers one page call exactly once; later answers are ignored. A call whose last handle goes
// unanswered is rejected with "command {} was not answered" and a warning in the log, so no page
// waits for ever. Answers never throw: text that is not UTF-8 is sent with U+FFFD in its place.
// Thread-safe.
class Reply {
 public:
  using Sink = std::function<void(bool ok, std::string json_body)>;
  Reply() = default;
  static Reply make(Sink sink);
  // `command` names the call in the rejection and the warning of an unanswered call.
  static Reply make(std::string command, Sink sink);
  void resolve(const OrderedJson& value) const;
  void resolve(const Json& value) const;
  // Answers JSON text that the caller has written already (it must be valid JSON).
  void resolve_json_text(std::string json_text) const;
  void reject(const std::string& error_text) const;
  // For a call that by its nature gets no answer (the process restarts): the page's request stays
  // open and nothing is logged when the last handle goes.
  void leave_unanswered() const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One page call as native sees it: the command key as sent, its arguments (a JSON object), the
// calling view and the reply through which it is answered.
struct CommandCall {
  std::string command;
  OrderedJson args = OrderedJson::object();
  // JSON pointers of the keys that appeared more than once in the page's arguments ("/a/b").
  RepeatedKeys repeated_keys;
  WebView webview;
  // The calling view's document when the call arrived (a view's documents are numbered from 1).
  std::uint64_t document = 0;
  App app;
  Reply reply;
  // The call's turn in arrival order: later calls wait until every copy of it is gone. A body
  // that finishes its work elsewhere keeps a copy until then.
  std::shared_ptr<void> turn;
};

}  // namespace quillor::host
