/*
 * Connects a shortcut service to the application's handler and drops all registrations at
 * shutdown. The service is either handed in or opened in initialize, so shortcuts() may be
 * dereferenced just after one of these has supplied it.
 */
#include "host/plugins/global_shortcut.hpp"

#include "platform/grabs/x11_global_shortcuts.hpp"

namespace quillor::host {

GlobalShortcutPlugin::GlobalShortcutPlugin(Handler handler) : handler_(std::move(handler)) {}

GlobalShortcutPlugin::GlobalShortcutPlugin(Handler handler,
                                           std::shared_ptr<platform::GlobalShortcuts> service)
    : handler_(std::move(handler)), service_(std::move(service)) {}

Result<void> GlobalShortcutPlugin::initialize(App& app) {
  if (!service_) {
    auto opened = platform::X11GlobalShortcuts::open();
    if (!opened) return Err(std::move(opened).error());
    service_ = std::shared_ptr<platform::GlobalShortcuts>(std::move(*opened));
  }
  App handle = app;
  // The callback keeps a raw pointer to this plug-in, so the plug-in must outlive any shortcut the
  // service still delivers.
  service_->set_handler([this, handle](const platform::Shortcut& s, platform::ShortcutState st) mutable {
    if (handler_) handler_(handle, s, st);
  });
  return Ok();
}

void GlobalShortcutPlugin::shutdown() {
  if (service_) service_->unregister_all();
}

}  // namespace quillor::host
