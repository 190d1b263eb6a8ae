#pragma once
// The status icon's menu and its items.
//
// Thread contract: `MenuItem` is a cheap handle usable from any thread; the menu handler runs on
// the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/types.hpp"
#include "runtime/result.hpp"

namespace quillor::host {

class App;
struct AppImpl;

struct MenuItemSpec {
  std::string id;
  std::string text;
};

class MenuItem {
 public:
  MenuItem() = default;
  const std::string& id() const { return id_; }
  Result<void> set_text(const std::string& text) const;
  Result<std::string> text() const;

 private:
  friend struct AppImpl;
  friend class App;
  MenuItem(std::weak_ptr<AppImpl> app, std::string tray, std::string id)
      : app_(std::move(app)), tray_(std::move(tray)), id_(std::move(id)) {}
  std::weak_ptr<AppImpl> app_;
  std::string tray_;
  std::string id_;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

struct TrayOptions {
  std::string id;
  std::string tooltip;
  std::optional<IconImage> icon;
  std::vector<MenuItemSpec> items;
  MenuHandler on_menu_event;
};

}  // namespace quillor::host
