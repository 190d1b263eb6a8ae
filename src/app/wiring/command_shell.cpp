/*
 * Reloads the web-app view, treating an absent one as success, and dispatches page commands on the
 * current context.
 */
#include "app/wiring/command_shell.hpp"

#include "bridge/commands.hpp"
#include "manifest/local_origin.hpp"

namespace quillor::wiring {

Result<void> AppCommandShell::reload_web_app() {
  auto view = app_.webview(manifest::kWebAppViewLabel);
  if (!view) return Ok();
  return view->reload();
}

void CommandDispatcher::set_context(std::shared_ptr<const bridge::CommandContext> context) {
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
}

bool CommandDispatcher::operator()(host::CommandCall& call) const {
  std::shared_ptr<const bridge::CommandContext> context;
  {
    // Locked just for the pointer copy: the command runs on its own reference, so set_context
    // neither waits for it nor frees its context.
    std::lock_guard lock(mutex_);
    context = context_;
  }
  static const bridge::CommandContext none;
  return bridge::dispatch(context ? *context : none, call);
}

}  // namespace quillor::wiring
