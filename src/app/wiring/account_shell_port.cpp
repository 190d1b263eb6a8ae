/*
 * Gives the account code access to the web-app view, which is looked up by label on each call, so
 * a view that is closed or recreated in between is handled.
 */
#include "app/wiring/account_shell_port.hpp"

#include "manifest/local_origin.hpp"
#include "runtime/url.hpp"

namespace quillor::wiring {

bool ShellAccountPort::has_web_app_view() {
  return app_.webview(manifest::kWebAppViewLabel).has_value();
}

std::optional<std::string> ShellAccountPort::web_app_committed_origin() {
  auto view = app_.webview(manifest::kWebAppViewLabel);
  if (!view) return std::nullopt;
  // The committed page's URL, never a provisional load's.
  auto url = view->url();
  if (!url) return std::nullopt;
  std::string origin = url_origin(*url);
  // The URL standard writes an opaque origin, such as that of about:blank, as the text "null";
  // callers get no origin instead of that word.
  if (origin == "null") return std::nullopt;
  return origin;
}

Result<void> ShellAccountPort::evaluate_in_web_app(const std::string& script) {
  auto view = app_.webview(manifest::kWebAppViewLabel);
  if (!view) return Err("the Quillor webview is missing");
  auto done = view->eval(script);
  if (!done) return Err(std::move(done).error());
  return Ok();
}

void ShellAccountPort::emit_auth_status(const auth::AuthStatus& status) {
  app_.emit("auth://status", status.to_json());
}

}  // namespace quillor::wiring
