/*
 * Turns launch at login on and off by writing or deleting one desktop entry, and reports it as
 * enabled when that file exists. The entry's file name comes from the identifier stored in
 * initialize, so that call must come before the others. handle_command maps page calls onto the
 * same operations and settles the reply with a boolean, an empty value or an error text.
 */
#include "host/plugins/autostart.hpp"

#include <fmt/format.h>
#include <glib.h>

#include "host/plugins/desktop_entry.hpp"

namespace quillor::host {

AutostartPlugin::AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}

Result<void> AutostartPlugin::initialize(App& app) {
  identifier_ = app.identifier();
  return Ok();
}

std::filesystem::path AutostartPlugin::entry_path() const {
  return std::filesystem::path(g_get_user_config_dir()) / "autostart" / (identifier_ + ".desktop");
}

std::string AutostartPlugin::entry_text(const std::filesystem::path& executable) const {
  std::vector<std::string> argv{executable.string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  return "[Desktop Entry]\nType=Application\nName=Quillor\nExec=" + exec_line(argv) +
         "\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
}

Result<void> AutostartPlugin::enable() {
  auto exe = current_executable();
  if (!exe) return Err(std::move(exe).error());
  return write_desktop_entry(entry_path(), entry_text(*exe));
}

Result<void> AutostartPlugin::disable() {
  std::error_code ec;
  // Removing a file that does not exist leaves the error code clear, so disabling twice succeeds;
  // just real failures, such as a denied permission, reach the caller.
  std::filesystem::remove(entry_path(), ec);
  if (ec) return Err(fmt::format("removing {}: {}", entry_path().string(), ec.message()));
  return Ok();
}

bool AutostartPlugin::is_enabled() const {
  std::error_code ec;
  return std::filesystem::exists(entry_path(), ec);
}

bool AutostartPlugin::handle_command(CommandCall& call) {
  const std::string_view key = call.command;
  Result<void> done = Ok();
  if (key == "plugin:autostart|enable")
    done = enable();
  else if (key == "plugin:autostart|disable")
    done = disable();
  else if (key == "plugin:autostart|is_enabled") {
    call.reply.resolve(OrderedJson(is_enabled()));
    return true;
  } else {
    // The reply is left untouched here, since false tells the caller that nobody has answered yet.
    return false;
  }
  if (done)
    call.reply.resolve(OrderedJson());
  else
    call.reply.reject(done.error().message());
  return true;
}

}  // namespace quillor::host
