/*
 * Turns two page calls into account work: it checks the arguments and the context, then passes on
 * to the account subsystem. The profile is fetched in a spawned task that answers later, while the
 * web-session command answers at once and leaves any sign-in or sign-out to a task of its own.
 */
#include "bridge/account_commands.hpp"

#include <fmt/format.h>

#include "auth/profile_lookup.hpp"
#include "auth/web_session.hpp"
#include "bridge/app_url.hpp"
#include "bridge/command_args.hpp"
#include "bridge/commands.hpp"
#include "core/core.hpp"
#include "runtime/clock.hpp"

namespace quillor::bridge {
namespace {

// {"loggedIn": boolean, required; "email": string or null, absent as null}
Result<auth::WebSessionReport> read_report(const host::CommandCall& call) {
  // Repeated keys are refused before any value is read, so a report with two different "loggedIn"
  // values is never acted on.
  CommandArgs args(call);
  if (auto once = args.refuse_repeated({"loggedIn", "email"}); !once)
    return Err(std::move(once).error());
  auto logged_in = args.boolean("loggedIn");
  if (!logged_in) return Err(std::move(logged_in).error());
  auto email = args.optional_string("email");
  if (!email) return Err(std::move(email).error());
  auth::WebSessionReport report;
  report.logged_in = *logged_in;
  report.email = std::move(*email);
  return report;
}

// The account tasks' context for this program: the shell port, the monotonic clock, the
// runtime's executor and APP_URL's origin.
auth::AccountContext account_context(const CommandContext& ctx,
                                     std::shared_ptr<auth::AuthState> auth) {
  // The system's monotonic clock: wall-clock changes move neither the throttle nor the polls.
  static SteadyClock clock;
  // The web-session task uses this plain clock pointer after the command has returned, which is
  // why the clock is static.
  return auth::AccountContext{std::move(auth), ctx.account_shell, &clock, ctx.runtime->executor(),
                              app_origin()};
}

}  // namespace

void get_profile_command(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  std::shared_ptr<auth::AuthState> state = (*core)->auth;
  if (!state) return call.reply.reject("not logged in");
  if (!ctx.runtime) return call.reply.reject(invalid_args("core", call.command, "no runtime"));
  // The task outlives this call, so it holds its own reference to the account state and its own
  // copy of the reply.
  ctx.runtime->spawn([state, reply = call.reply]() -> Task<void> {
    auto profile = co_await auth::get_profile(*state);
    if (!profile) {
      reply.reject(profile.error().message());
    } else {
      reply.resolve(*profile);
    }
  });
}

void auth_web_session_command(const CommandContext& ctx, host::CommandCall& call) {
  auto report = read_report(call);
  if (!report) return call.reply.reject(report.error().message());
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  if (!(*core)->auth || !ctx.account_shell || !ctx.runtime)
    return call.reply.reject(kNotAllowedFromThisWindow);
  // The origin is checked here, on the page the view shows at the time of the call. A resolved
  // answer says only that the report was accepted, not that a sign-in succeeded.
  auto answer = auth::auth_web_session(account_context(ctx, (*core)->auth), *report,
                                       is_from_app_origin(call.webview));
  if (!answer) return call.reply.reject(answer.error().message());
  call.reply.resolve(*answer);
}

}  // namespace quillor::bridge
