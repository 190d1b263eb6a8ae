#pragma once
// System-wide shortcuts: a registered accelerator is reported when pressed and when released,
// whichever application has the focus.

#include <functional>
#include <string_view>

#include "platform/grabs/accelerator.hpp"
#include "runtime/result.hpp"

namespace quillor::platform {

enum class ShortcutState { pressed, released };

// Thread-safe. The handler runs on the service's own thread, never while a call of this
// interface is in progress on that thread, so it may call register and unregister itself.
class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;
  virtual ~GlobalShortcuts() = default;

  // Fails when the shortcut is registered already (by us) or taken by another application
  // ("'ctrl+shift+d' is in use by another application").
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  // Fails when the shortcut is not registered.
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
  virtual void unregister_all() = 0;
  virtual bool is_registered(const Shortcut& shortcut) const = 0;
  // Replaces the handler; events of registered shortcuts reach it from then on.
  virtual void set_handler(Handler handler) = 0;

  // Text forms: parse the accelerator, then act. A parse error is answered as it is.
  Result<Shortcut> register_accelerator(std::string_view accelerator) {
    auto shortcut = parse_accelerator(accelerator);
    if (!shortcut) return shortcut;
    if (auto r = register_shortcut(*shortcut); !r) return Err(std::move(r).error());
    return shortcut;
  }
  Result<void> unregister_accelerator(std::string_view accelerator) {
    auto shortcut = parse_accelerator(accelerator);
    if (!shortcut) return Err(std::move(shortcut).error());
    return unregister_shortcut(*shortcut);
  }
  bool is_registered(std::string_view accelerator) const {
    auto shortcut = parse_accelerator(accelerator);
    return shortcut && is_registered(*shortcut);
  }
};

}  // namespace quillor::platform
