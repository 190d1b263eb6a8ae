#pragma once
// The command dispatcher of the web views: one entry per command name, each decoding its
// arguments and answering its call from the command context. Commands whose bodies are not built
// yet are not handled (the shell answers "Command {} not found").
//
// A new command: its body here (a function of the context and the call), its row in
// command_table(), and its grant in config/ (the application manifest for the local pages, the
// web app's grant list for the hosted app). A test checks the three against each other.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/command_context.hpp"
#include "host/app.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::bridge {

// Runs the call's command on `ctx`; false when no command has that name. Runs on the runtime
// worker that the shell delivers the call on, one call at a time in arrival order.
bool dispatch(const CommandContext& ctx, host::CommandCall& call);

// Argument decoding with the dispatcher's error text:
// "invalid args `{key}` for command `{command}`: {reader's message}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);
// Bodies that read a single argument; they word it as CommandArgs (bridge/command_args.hpp) does.
// An argument that may be absent or null (none) or else must be a string.
Result<std::optional<std::string>> optional_string_arg(const host::CommandCall& call,
                                                       std::string_view key);
Result<std::string> string_arg(const host::CommandCall& call, std::string_view key);
Result<std::shared_ptr<core::Core>> core_arg(const CommandContext& ctx,
                                             const host::CommandCall& call);

using CommandBody = std::function<void(const CommandContext& ctx, host::CommandCall& call)>;
// The table of handled commands (exposed so the table can be inspected and extended).
const std::map<std::string, CommandBody, std::less<>>& command_table();

}  // namespace quillor::bridge
