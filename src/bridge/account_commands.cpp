#include "bridge/account_commands.hpp"

#include <fmt/format.h>

#include "auth/profile_lookup.hpp"
#include "bridge/app_url.hpp"
#include "bridge/commands.hpp"
#include "core/core.hpp"
#include "host/url.hpp"
#include "runtime/clock.hpp"

namespace quillor::bridge {
namespace {

constexpr const char* kWebAppView = "quillor";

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

}  // namespace

bool ShellAccountPort::has_web_app_view() {
  return app_.webview(kWebAppView).has_value();
}

std::optional<std::string> ShellAccountPort::web_app_committed_origin() {
  auto view = app_.webview(kWebAppView);
  if (!view) return std::nullopt;
  // The committed page's URL, never a provisional load's.
  auto url = view->url();
  if (!url) return std::nullopt;
  std::string origin = host::url_origin(*url);
  if (origin == "null") return std::nullopt;
  return origin;
}

Result<void> ShellAccountPort::evaluate_in_web_app(const std::string& script) {
  auto view = app_.webview(kWebAppView);
  if (!view) return Err("the Quillor webview is missing");
  auto done = view->eval(script);
  if (!done) return Err(done.error().message());
  return Ok();
}

void ShellAccountPort::emit_auth_status(const auth::AuthStatus& status) {
  app_.emit("auth://status", status.to_json());
}

auth::AccountContext account_context(const host::App& app, std::shared_ptr<auth::AuthState> auth) {
  // The system's monotonic clock: wall-clock changes move neither the throttle nor the polls.
  static SteadyClock clock;
  return auth::AccountContext{std::move(auth), std::make_shared<ShellAccountPort>(app), &clock,
                              app.runtime().executor(), app_origin()};
}

void get_profile_command(host::CommandCall& call) {
  auto core = core_arg(call);
  if (!core) return call.reply.reject(core.error().message());
  std::shared_ptr<auth::AuthState> state = (*core)->auth;
  if (!state) return call.reply.reject("not logged in");
  call.app.runtime().spawn([state, reply = call.reply]() -> Task<void> {
    auto profile = co_await auth::get_profile(*state);
    if (!profile) {
      reply.reject(profile.error().message());
    } else {
      reply.resolve(*profile);
    }
  });
}

void auth_web_session_command(host::CommandCall& call) {
  auto report = read_report(call);
  if (!report) return call.reply.reject(report.error().message());
  auto core = core_arg(call);
  if (!core) return call.reply.reject(core.error().message());
  if (!(*core)->auth) return call.reply.reject(kNotAllowedFromThisWindow);
  auto answer = auth::auth_web_session(account_context(call.app, (*core)->auth), *report,
                                       is_from_app_origin(call.webview));
  if (!answer) return call.reply.reject(answer.error().message());
  call.reply.resolve(*answer);
}

}  // namespace quillor::bridge
