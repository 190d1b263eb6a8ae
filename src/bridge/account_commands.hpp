#pragma once
// The account commands of the web views, over the account subsystem's bodies: get_profile runs
// as a task on the runtime; auth_web_session decides inline and starts its own task. The shell
// side of the sign-in (the web-app view and the event bus) is ShellAccountPort.

#include <memory>

#include "auth/account_shell.hpp"
#include "auth/web_session.hpp"
#include "host/app.hpp"
#include "host/command_call.hpp"

namespace quillor::bridge {

// The web-app view "quillor" and "auth://status" on the shell. Thread-safe: the shell's view
// calls post their GTK work to the main thread.
class ShellAccountPort final : public auth::AccountShell {
 public:
  explicit ShellAccountPort(host::App app) : app_(std::move(app)) {}
  bool has_web_app_view() override;
  std::optional<std::string> web_app_committed_origin() override;
  Result<void> evaluate_in_web_app(const std::string& script) override;
  void emit_auth_status(const auth::AuthStatus& status) override;

 private:
  host::App app_;
};

// The account tasks' context for this program: the shell port, the monotonic clock, the
// runtime's executor and APP_URL's origin.
auth::AccountContext account_context(const host::App& app, std::shared_ptr<auth::AuthState> auth);

void get_profile_command(host::CommandCall& call);
void auth_web_session_command(host::CommandCall& call);

}  // namespace quillor::bridge
