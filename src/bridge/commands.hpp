#pragma once
// The command dispatcher of the web views: one entry per command name, each decoding its
// arguments and answering its call. Commands whose bodies are not built yet are not handled
// (the shell answers "Command {} not found").

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor {
namespace core {
struct Core;
}
}  // namespace quillor

namespace quillor::bridge {

// Runs on the runtime worker that the shell delivers the call on.
bool invoke_handler(host::CommandCall& call);

// Argument decoding with the dispatcher's error text:
// "invalid args `{key}` for command `{command}`: {reader's message}".
Result<std::string> string_arg(const host::CommandCall& call, std::string_view key);
Result<std::shared_ptr<core::Core>> core_arg(const host::CommandCall& call);

using CommandBody = std::function<void(host::CommandCall& call)>;
// The table of handled commands (exposed so the table can be inspected and extended).
const std::map<std::string, CommandBody, std::less<>>& command_table();

}  // namespace quillor::bridge
