#pragma once
// A page command call made in a test, and the answer its reply gave.

#include <string>

#include "host/command_call.hpp"
#include "runtime/json.hpp"

namespace quillor::kit {

struct Answer {
  bool ok = false;
  std::string body;  // JSON text: the value, or the error text as a JSON string
  bool answered = false;
};

// `answer` must outlive the call's reply.
inline host::CommandCall call_of(const std::string& command, OrderedJson args, Answer& answer) {
  host::CommandCall call;
  call.command = command;
  call.args = std::move(args);
  call.reply = host::Reply::make([&answer](bool ok, std::string body) {
    answer.ok = ok;
    answer.body = std::move(body);
    answer.answered = true;
  });
  return call;
}

}  // namespace quillor::kit
