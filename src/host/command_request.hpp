#pragma once
// The decisions on one request of the command scheme, apart from WebKit so that they test and fuzz
// without a display: who calls (from what WebKit reports), whether the call may run, and what its
// body holds. Every answer text is valid UTF-8 and none echoes bytes from outside that are not.
//
// Thread contract: pure functions of their arguments; `decide_command_request` runs on the main
// thread (it reads the view's record there), `decode_command_body` on a worker.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/authority.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::host {

// Bodies beyond this are refused rather than read.
inline constexpr std::size_t kMaxCommandBodyBytes = 16u * 1024u * 1024u;

// The requesting view as the shell knows it.
struct RequestView {
  std::string label;
  std::string window_label;
  bool local = false;
  std::string committed_url;
};

// What WebKit reports about one request.
struct CommandRequest {
  std::string method;
  std::string path;    // as WebKit reports it, percent-escapes included, leading "/" optional
  std::string origin;  // the Origin header; empty when the request carried none
  std::optional<RequestView> view;  // none when the request's view is not one of the shell's
};

// An answer given at once: the status and the body (a JSON text, or empty).
struct SchemeAnswer {
  int status = 200;
  std::string body;
};

// A call that may go on to read its body and run.
struct PermittedCall {
  std::string command;
  CallSource source;
};

// The command name of a request path: percent-escapes decoded.
std::string command_from_path(std::string_view path);

// The command name as refusal texts and log lines show it: valid UTF-8.
std::string shown_command(std::string_view command);

// Decides a request before anything acts: a preflight, a refusal, or a permitted call.
std::variant<SchemeAnswer, PermittedCall> decide_command_request(const CommandRequest& request,
                                                                 const CommandAuthority* authority);

// The call's arguments from its whole body (up to kMaxCommandBodyBytes + 1 bytes read): an empty
// body is no arguments; otherwise exactly one JSON object. Errors are the refusal texts.
// `repeated_keys` receives the keys given twice, for the reading rules of each command.
Result<OrderedJson> decode_command_body(std::string_view command, std::string_view body,
                                        RepeatedKeys* repeated_keys = nullptr);

// A refusal text as the body of an answer (a JSON string).
std::string refusal_body(std::string_view text);

}  // namespace quillor::host
