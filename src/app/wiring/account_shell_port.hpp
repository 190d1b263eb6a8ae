#pragma once
// The account subsystem's shell port on the window shell: the web-app view "quillor" and
// "auth://status" on the event bus. Thread-safe: the shell's view calls post their GTK work to
// the main thread.

#include "auth/account_shell.hpp"
#include "host/app.hpp"

namespace quillor::wiring {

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

}  // namespace quillor::wiring
