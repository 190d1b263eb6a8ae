#pragma once
// Global shortcuts through X key grabs. No shortcut is registered at start; the hotkey side
// registers through `shortcuts()`.

#include <functional>
#include <memory>

#include "host/app.hpp"
#include "platform/grabs/global_shortcuts.hpp"

namespace quillor::host {

class GlobalShortcutPlugin : public Plugin {
 public:
  using Handler = std::function<void(App& app, const platform::Shortcut& shortcut,
                                     platform::ShortcutState state)>;
  explicit GlobalShortcutPlugin(Handler handler);
  // Tests hand in their own service.
  GlobalShortcutPlugin(Handler handler, std::shared_ptr<platform::GlobalShortcuts> service);
  std::string_view name() const override { return "global-shortcut"; }
  Result<void> initialize(App& app) override;
  void shutdown() override;

  platform::GlobalShortcuts& shortcuts() { return *service_; }
  std::shared_ptr<platform::GlobalShortcuts> service() const { return service_; }

 private:
  Handler handler_;
  std::shared_ptr<platform::GlobalShortcuts> service_;
};

}  // namespace quillor::host
