#pragma once
// The journal commands of the web views: learning, forgetting and status for every page, the
// note transfer and active-system lookup for the web application's page only. The blocking ones
// (ehr_status, ehr_transfer, ehr_get_active) run on the runtime's blocking pool.

#include "bridge/command_context.hpp"
#include "host/command_call.hpp"

namespace quillor::bridge {

void ehr_learn_start_command(const CommandContext& ctx, host::CommandCall& call);
void ehr_learn_skip_command(const CommandContext& ctx, host::CommandCall& call);
void ehr_learn_stop_command(const CommandContext& ctx, host::CommandCall& call);
void ehr_forget_fields_command(const CommandContext& ctx, host::CommandCall& call);
void ehr_status_command(const CommandContext& ctx, host::CommandCall& call);
void ehr_transfer_command(const CommandContext& ctx, host::CommandCall& call);
void ehr_get_active_command(const CommandContext& ctx, host::CommandCall& call);

}  // namespace quillor::bridge
