#include "bridge/account_commands.hpp"

#include <fmt/format.h>

#include "auth/profile_lookup.hpp"
#include "auth/web_session.hpp"
#include "bridge/app_url.hpp"
#include "bridge/commands.hpp"
#include "core/core.hpp"
#include "runtime/clock.hpp"

namespace quillor::bridge {
namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// {"loggedIn": boolean, required; "email": string or null, absent as null}
Result<auth::WebSessionReport> read_report(const host::CommandCall& call) {
  auth::WebSessionReport report;
  auto logged_in = call.args.find("loggedIn");
  if (logged_in == call.args.end())
    return Err(invalid_args("loggedIn", call.command,
                            fmt::format("command {} missing required key loggedIn", call.command)));
  if (!logged_in->is_boolean())
    return Err(invalid_args(
        "loggedIn", call.command,
        fmt::format("invalid type: {}, expected a boolean", json_type_name(*logged_in))));
  report.logged_in = logged_in->get<bool>();
  auto email = call.args.find("email");
  if (email != call.args.end() && !email->is_null()) {
    if (!email->is_string())
      return Err(
          invalid_args("email", call.command,
                       fmt::format("invalid type: {}, expected a string", json_type_name(*email))));
    report.email = email->get<std::string>();
  }
  return report;
}

// The account tasks' context for this program: the shell port, the monotonic clock, the
// runtime's executor and APP_URL's origin.
auth::AccountContext account_context(const CommandContext& ctx, std::shared_ptr<auth::AuthState> auth) {
  // The system's monotonic clock: wall-clock changes move neither the throttle nor the polls.
  static SteadyClock clock;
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
  auto answer = auth::auth_web_session(account_context(ctx, (*core)->auth), *report,
                                       is_from_app_origin(call.webview));
  if (!answer) return call.reply.reject(answer.error().message());
  call.reply.resolve(*answer);
}

}  // namespace quillor::bridge
