#pragma once
// Global shortcuts on X11: a passive key grab on the root window for the key with its modifiers,
// once for each combination of Caps Lock and Num Lock so that either lock leaves the shortcut
// working. A grab another client holds is refused by the server (BadAccess): "in use". Detectable
// auto-repeat is on, so a held key is one press and one release.

#include <memory>
#include <string>

#include "platform/grabs/global_shortcuts.hpp"

namespace quillor::platform {

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  // Opens a connection of its own (`display_name` empty: DISPLAY) and starts the thread
  // "global-shortcut" that reads its events.
  static Result<std::unique_ptr<X11GlobalShortcuts>> open(const std::string& display_name = {});
  // Releases every grab, stops the thread and closes the connection.
  ~X11GlobalShortcuts() override;

  Result<void> register_shortcut(const Shortcut& shortcut) override;
  Result<void> unregister_shortcut(const Shortcut& shortcut) override;
  void unregister_all() override;
  bool is_registered(const Shortcut& shortcut) const override;
  using GlobalShortcuts::is_registered;
  void set_handler(Handler handler) override;

  struct Impl;

 private:
  explicit X11GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillor::platform
