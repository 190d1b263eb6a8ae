#pragma once
// The web application's session as the bridge script reports it, and the background task that
// makes the desktop follow it: sign out, switch account, or sign in by a device code that the
// web-app page confirms.
//
// Thread contract: the report is decided on the caller's thread (the dispatcher's) and answers
// at once; the task runs on the runtime and holds no lock across a wait.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_shell.hpp"
#include "auth/auth_state.hpp"
#include "runtime/clock.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor::auth {

enum class WebSessionAction { SignIn, SwitchAccount, SignOut };

struct WebSessionReport {
  bool logged_in = false;
  std::optional<std::string> email;  // null and absent alike
};

// Unicode White_Space stripped at both ends, then equal bytes with only A-Z folded to a-z.
bool emails_match(std::string_view a, std::string_view b);

// The decision table: none when nothing is to be done.
std::optional<WebSessionAction> choose_web_session_action(const WebSessionReport& web,
                                                          const AuthStatus& desktop);

// What the account tasks use of the program. Everything here lives for the process.
struct AccountContext {
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<AccountShell> shell;
  Clock* clock = nullptr;          // the monotonic clock of the throttle and the poll loop
  asio::any_io_executor executor;  // where the web-session task runs
  std::string app_origin;          // the web application's origin, ASCII serialisation
};

// The body of the command auth_web_session after its arguments are read. `from_app_origin` is
// the dispatcher's origin check of the calling view. Answers null, or "not allowed from this
// window"; a task it starts reports its outcome only through "auth://status".
Result<Json> auth_web_session(const AccountContext& context, const WebSessionReport& report,
                              bool from_app_origin);

// The task itself, started by auth_web_session with the busy flag set. Releases `busy` when it
// ends on any path (its owner releases it too if the task never runs); logs to
// quillor_dictate_desktop::auth::websession.
Task<void> apply_web_session(const AccountContext& context, WebSessionAction action,
                             WebSessionGuards::Release& busy);

}  // namespace quillor::auth
