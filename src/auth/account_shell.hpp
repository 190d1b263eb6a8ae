#pragma once
// What the sign-in needs of the window shell: the web-app view "quillor" (its committed page's
// origin and the evaluation of one script in it) and the event bus for "auth://status". The
// program implements it over the shell; tests with a fake.
//
// Thread contract: called from runtime workers; implementations post GTK work to the main
// thread themselves.

#include <optional>
#include <string>

#include "auth/auth_state.hpp"
#include "runtime/result.hpp"

namespace quillor::auth {

class AccountShell {
 public:
  virtual ~AccountShell() = default;
  virtual bool has_web_app_view() = 0;
  // The ASCII serialisation of the origin of the page the web-app view has committed (never a
  // provisional load); none when the view has no committed page or is missing.
  virtual std::optional<std::string> web_app_committed_origin() = 0;
  // Hands `script` to the web-app view; the script's own result is not awaited. The error is
  // the shell's text.
  virtual Result<void> evaluate_in_web_app(const std::string& script) = 0;
  // Emits "auth://status" with `status` to every window; failures are ignored.
  virtual void emit_auth_status(const AuthStatus& status) = 0;
};

}  // namespace quillor::auth
