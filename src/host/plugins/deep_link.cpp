/*
 * Picks links of the configured schemes out of argument lists, remembers the latest batch and
 * announces later ones to pages. initialize reads the schemes and then scans this launch's own
 * arguments, while handle_arguments does the same for arguments that arrive afterwards. The
 * remembered batch is guarded by a mutex because the two sides can run on different threads.
 * register_schemes is separate and tells the desktop which program opens those links.
 */
#include "host/plugins/deep_link.hpp"

#include <fmt/format.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <filesystem>

#include "host/plugins/desktop_entry.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"
#include "runtime/url.hpp"

namespace quillor::host {
namespace {
constexpr std::string_view kTarget = "quillor::host::deep_link";
}

Result<void> DeepLinkPlugin::initialize(App& app) {
  app_ = app;
  const Json settings = app.plugin_settings("deep-link");
  if (settings.is_object() && settings.contains("desktop") && settings["desktop"].is_object()) {
    const auto& desktop = settings["desktop"];
    if (desktop.contains("schemes") && desktop["schemes"].is_array()) {
      for (const auto& s : desktop["schemes"]) {
        if (s.is_string()) schemes_.push_back(s.get<std::string>());
      }
    }
  }
  // The scan needs the schemes read above. Links of the first launch are stored without an event;
  // a page fetches them with the get_current command.
  auto links = links_in(app.args(), schemes_);
  if (!links.empty()) {
    std::lock_guard lock(mutex_);
    current_ = links;
  }
  return Ok();
}

std::vector<std::string> DeepLinkPlugin::links_in(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    // A link reaches pages as JSON text: bytes that are not UTF-8 make it no link of ours.
    if (!is_valid_utf8(arg)) continue;
    auto parsed = parse_absolute_url(arg);
    if (!parsed) continue;
    for (const auto& scheme : schemes) {
      if (parsed->scheme == scheme) {
        out.push_back(arg);
        // One match is enough: without the break, a scheme configured twice would list the same
        // link twice.
        break;
      }
    }
  }
  return out;
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void DeepLinkPlugin::handle_arguments(const std::vector<std::string>& args) {
  auto links = links_in(args, schemes_);
  // Arguments without a link leave the earlier batch in place, so current() keeps returning the
  // last links seen.
  if (links.empty()) return;
  {
    std::lock_guard lock(mutex_);
    current_ = links;
  }
  // The event goes out after the lock is released, so a receiver that calls current() at once does
  // not block on the mutex.
  app_.emit("deep-link://new-url", OrderedJson(links));
}

Result<void> DeepLinkPlugin::register_schemes() {
  if (schemes_.empty()) return Ok();
  auto exe = current_executable();
  if (!exe) return Err(std::move(exe).error());
  const std::string desktop_id = app_.identifier() + ".url-handler.desktop";
  std::string mime;
  // Each type ends with its own semicolon, as list values in desktop entries do: schemes a and b
  // give "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& s : schemes_) mime += "x-scheme-handler/" + s + ";";
  // The field code %u is appended after exec_line, because quoting would double its percent sign
  // and the desktop would pass a literal "%u" instead of the link.
  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Quillor\nNoDisplay=true\nExec=" +
      exec_line({exe->string()}) + " %u\nMimeType=" + mime + "\n";
  const auto dir = std::filesystem::path(g_get_user_data_dir()) / "applications";
  if (auto written = write_desktop_entry(dir / desktop_id, entry); !written) return written;

  // The lookup goes by file name within the desktop's application folders, so the entry has to be
  // written first.
  GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id.c_str());
  if (!info) return Err(fmt::format("{} is not found by the desktop", desktop_id));
  Result<void> outcome = Ok();
  // A failing scheme does not stop the others from being registered; when several fail, the last
  // error is the one returned.
  for (const auto& s : schemes_) {
    GError* error = nullptr;
    const std::string type = "x-scheme-handler/" + s;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
      outcome = Err(fmt::format("registering {}: {}", s, error ? error->message : "unknown error"));
      if (error) g_error_free(error);
    }
  }
  g_object_unref(info);
  if (!outcome) log::debug(kTarget, "{}", outcome.error().message());
  return outcome;
}

bool DeepLinkPlugin::handle_command(CommandCall& call) {
  const std::string_view key = call.command;
  if (key == "plugin:deep-link|get_current") {
    auto links = current();
    call.reply.resolve(links ? OrderedJson(*links) : OrderedJson());
    return true;
  }
  return false;
}

}  // namespace quillor::host
