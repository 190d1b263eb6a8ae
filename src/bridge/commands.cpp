#include "bridge/commands.hpp"

#include <fmt/format.h>

#include "bridge/app_url.hpp"
#include "bridge/open_external.hpp"
#include "bridge/update_ready.hpp"
#include "core/core.hpp"
#include "manifest/app_context.hpp"
#include "settings/settings.hpp"

#ifndef QUILLOR_PLATFORM
#error "QUILLOR_PLATFORM is a build setting"
#endif

namespace quillor::bridge {
namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

void app_info(host::CommandCall& call) {
  auto context = call.app.state<manifest::AppContext>();
  OrderedJson answer;
  answer["version"] = context ? context->package.version.to_string() : std::string();
  answer["platform"] = QUILLOR_PLATFORM;
  auto ready = update_ready();
  answer["updateReady"] = ready ? OrderedJson(*ready) : OrderedJson();
  call.reply.resolve(answer);
}

void get_settings(host::CommandCall& call) {
  auto core = core_arg(call);
  if (!core) return call.reply.reject(core.error().message());
  call.reply.resolve_json_text(settings_to_json((*core)->settings.copy()));
}

void shell_reload_quillor(host::CommandCall& call) {
  auto view = call.app.webview("quillor");
  if (!view) return call.reply.resolve(OrderedJson());
  if (auto done = view->reload(); !done)
    return call.reply.reject(fmt::format("reloading Quillor: {}", done.error().message()));
  call.reply.resolve(OrderedJson());
}

void open_url(host::CommandCall& call) {
  auto url = string_arg(call, "url");
  if (!url) return call.reply.reject(url.error().message());
  if (auto opened = open_external(*url); !opened) return call.reply.reject(opened.error().message());
  call.reply.resolve(OrderedJson());
}

void restart_app(host::CommandCall& call) {
  // The process restarts; the page gets no answer.
  call.app.restart();
}

}  // namespace

Result<std::string> string_arg(const host::CommandCall& call, std::string_view key) {
  auto it = call.args.find(std::string(key));
  if (it == call.args.end())
    return Err(invalid_args(key, call.command,
                            fmt::format("command {} missing required key {}", call.command, key)));
  if (!it->is_string())
    return Err(invalid_args(key, call.command,
                            fmt::format("invalid type: {}, expected a string", json_type_name(*it))));
  return it->get<std::string>();
}

Result<std::shared_ptr<Core>> core_arg(const host::CommandCall& call) {
  auto core = call.app.state<Core>();
  if (!core) return Err(invalid_args("core", call.command, "state not managed"));
  return core;
}

const std::map<std::string, CommandBody, std::less<>>& command_table() {
  static const std::map<std::string, CommandBody, std::less<>> table = {
      {"app_info", app_info},
      {"get_settings", get_settings},
      {"open_url", open_url},
      {"restart_app", restart_app},
      {"shell_reload_quillor", shell_reload_quillor},
  };
  return table;
}

bool invoke_handler(host::CommandCall& call) {
  const auto& table = command_table();
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  it->second(call);
  return true;
}

}  // namespace quillor::bridge
