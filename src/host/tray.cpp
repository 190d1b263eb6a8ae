// The status icon and its menu (libayatana-appindicator). Without a tray host the indicator
// stays silent, yet its menu exists and its items can be activated.

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <filesystem>

#include "host/app_impl.hpp"
#include "host/gobject_ptr.hpp"
#include "host/main_thread.hpp"
#include "runtime/log.hpp"

namespace quillor::host {
namespace {

constexpr std::string_view kTarget = "quillor::host::tray";

// What a menu item's signal needs to find its handler. The application is held weakly: it owns the
// trays, whose items own this data, so a strong pointer would form a cycle and keep it alive.
struct ItemData {
  std::weak_ptr<AppImpl> app;
  std::string tray;
  std::string id;
};

// Looks the tray up by name at each activation, so an item whose application or tray is gone does
// nothing, as does a tray without a handler.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  main_guarded([item] {
    auto impl = item->app.lock();
    if (!impl) return;
    auto it = impl->trays.find(item->tray);
    if (it == impl->trays.end() || !it->second->on_menu_event) return;
    // Runs a copy, so the function stays alive while it executes even if it removes its own tray
    // record.
    auto handler = it->second->on_menu_event;
    handler(item->id);
  });
}

// The indicator takes its picture from a file: the icon is written where only this user reads.
Result<std::string> write_icon(const std::string& tray_id, const IconImage& icon) {
  const char* runtime_dir = g_get_user_runtime_dir();
  std::filesystem::path dir = std::filesystem::path(runtime_dir) / "quillor-dictate";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err(fmt::format("creating {}: {}", dir.string(), ec.message()));
  // create_directories leaves an existing folder's mode alone and gives a new one the umask's, so
  // the mode is set on each write.
  g_chmod(dir.c_str(), 0700);
  // Four bytes per pixel with no row padding: a 22 by 22 icon needs 1936 bytes. A width of zero
  // would match an empty buffer, hence its own test.
  if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0)
    return Err("the tray icon has no valid pixels");
  auto* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  auto pixbuf = adopt(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  const auto final_path = dir / (tray_id + ".png");
  // The picture is written beside its final name and then renamed, so a reader does not meet a
  // half-written PNG. The process id keeps two processes from sharing a temporary file.
  const auto temp_path = dir / (tray_id + ".png.tmp-" + std::to_string(::getpid()));
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), temp_path.c_str(), "png", &raw, nullptr)) {
    GErrorPtr error(raw);
    return Err(fmt::format("writing the tray icon: {}", error ? error->message : "unknown error"));
  }
  std::filesystem::rename(temp_path, final_path, ec);
  if (ec) return Err(fmt::format("writing the tray icon: {}", ec.message()));
  return final_path.string();
}

}  // namespace

// Builds the menu first, then the indicator, and stores the record last, so a tray that failed on
// the way is not found by later lookups.
Result<std::vector<MenuItem>> App::create_tray(TrayOptions options) const {
  auto impl = impl_;
  if (!impl) return Err("the application has ended");
  return run_on_main(
      [impl, options = std::move(options)]() mutable -> Result<std::vector<MenuItem>> {
        if (options.id.empty()) return Err("a tray needs an identifier");
        if (impl->trays.count(options.id)) return Err(fmt::format("a tray {} exists", options.id));
        auto rec = std::make_unique<TrayRecord>();
        rec->id = options.id;
        rec->on_menu_event = std::move(options.on_menu_event);

        GtkWidget* menu = gtk_menu_new();
        if (!menu) return Err("the tray menu cannot be created");
        // A new widget has a floating reference; sinking it makes the record's pointer an owned
        // one.
        g_object_ref_sink(menu);
        rec->menu = menu;
        for (const auto& spec : options.items) {
          GtkWidget* item = gtk_menu_item_new_with_label(spec.text.c_str());
          if (!item) return Err(fmt::format("the menu item {} cannot be created", spec.id));
          // Owned by the signal connection: the destroy callback deletes it when the handler is
          // disconnected, which also happens when the item is destroyed.
          auto* data = new ItemData{impl, options.id, spec.id};
          g_signal_connect_data(
              item, "activate", G_CALLBACK(on_item_activate), data,
              [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags{});
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
          gtk_widget_show(item);
          rec->items.emplace_back(spec.id, item);
        }

        AppIndicator* indicator =
            app_indicator_new(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!indicator) return Err("the status icon cannot be created");
        rec->indicator = G_OBJECT(indicator);
        // A failed icon is only logged. The tray is still created, and its menu works without the
        // picture.
        if (options.icon) {
          auto path = write_icon(options.id, *options.icon);
          if (path) {
            rec->icon_path = *path;
            app_indicator_set_icon_full(indicator, rec->icon_path.c_str(), options.tooltip.c_str());
          } else {
            log::warn(kTarget, "tray icon: {}", path.error().chain());
          }
        }
        // The indicator's title is what tray hosts show as its tooltip; it carries no label.
        app_indicator_set_title(indicator, options.tooltip.c_str());
        // The menu is attached before the status turns active, so the icon is not announced
        // without one.
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

        const std::string id = options.id;
        std::vector<MenuItem> items;
        // The handles carry names, not widget pointers, and look the item up on each call. One
        // that outlives its tray gets an error instead of a dangling widget.
        for (const auto& spec : options.items) items.push_back(MenuItem(impl, id, spec.id));
        impl->trays.emplace(id, std::move(rec));
        return items;
      });
}

// Labels are read from the live widgets, so changes made through set_text show up. An ended
// application and an unknown tray both give an empty list.
std::vector<MenuItemSpec> App::tray_items(std::string_view tray_id) const {
  auto impl = impl_;
  if (!impl) return {};
  const std::string key(tray_id);
  return run_on_main([impl, key] {
    std::vector<MenuItemSpec> out;
    auto it = impl->trays.find(key);
    if (it == impl->trays.end()) return out;
    for (auto& [id, widget] : it->second->items) {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      out.push_back({id, label ? label : ""});
    }
    return out;
  });
}

Result<void> App::activate_tray_item(std::string_view tray_id, std::string_view item_id) const {
  auto impl = impl_;
  if (!impl) return Err("the application has ended");
  const std::string tray(tray_id);
  const std::string id(item_id);
  return run_on_main([impl, tray, id]() -> Result<void> {
    auto it = impl->trays.find(tray);
    if (it == impl->trays.end()) return Err(fmt::format("tray {} not found", tray));
    for (auto& [item, widget] : it->second->items) {
      if (item == id) {
        // Emits the same "activate" signal as a click, so the call goes through on_item_activate.
        // Success means the item was found, not that a handler ran.
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
        return Ok();
      }
    }
    return Err(fmt::format("menu item {} not found", id));
  });
}

// The application is locked before the hop to the main thread, and the lambda's copy keeps it
// alive until the label is set. If an id occurs twice, the first item in menu order is changed.
Result<void> MenuItem::set_text(const std::string& text) const {
  auto impl = app_.lock();
  if (!impl) return Err("the application has ended");
  return run_on_main([impl, tray = tray_, id = id_, text]() -> Result<void> {
    auto it = impl->trays.find(tray);
    if (it == impl->trays.end()) return Err(fmt::format("tray {} not found", tray));
    for (auto& [item, widget] : it->second->items) {
      if (item == id) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget), text.c_str());
        return Ok();
      }
    }
    return Err(fmt::format("menu item {} not found", id));
  });
}

Result<std::string> MenuItem::text() const {
  auto impl = app_.lock();
  if (!impl) return Err("the application has ended");
  return run_on_main([impl, tray = tray_, id = id_]() -> Result<std::string> {
    auto it = impl->trays.find(tray);
    if (it == impl->trays.end()) return Err(fmt::format("tray {} not found", tray));
    for (auto& [item, widget] : it->second->items) {
      if (item == id) {
        // GTK owns the label and may free it when the text changes, so a copy is returned; a null
        // label reads as empty.
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        return std::string(label ? label : "");
      }
    }
    return Err(fmt::format("menu item {} not found", id));
  });
}

}  // namespace quillor::host
