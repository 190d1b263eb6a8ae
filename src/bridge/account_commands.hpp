#pragma once
// The account commands of the web views, over the account subsystem's bodies: get_profile runs
// as a task on the runtime; auth_web_session decides inline and starts its own task.

#include "bridge/command_context.hpp"
#include "host/command_call.hpp"

namespace quillor::bridge {

void get_profile_command(const CommandContext& ctx, host::CommandCall& call);
void auth_web_session_command(const CommandContext& ctx, host::CommandCall& call);

}  // namespace quillor::bridge
