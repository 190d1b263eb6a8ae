#include "bridge/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "audio/microphones.hpp"
#include "audio/sounds.hpp"
#include "auth/lists.hpp"
#include "auth/sync_envelope.hpp"
#include "bridge/account_commands.hpp"
#include "bridge/command_args.hpp"
#include "bridge/journal_commands.hpp"
#include "bridge/permission_status.hpp"
#include "bridge/update_ready.hpp"
#include "core/core.hpp"
#include "core/session.hpp"
#include "hotkey/capture.hpp"
#include "hotkey/hotkey_host.hpp"
#include "manifest/app_context.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings.hpp"

#ifndef QUILLOR_PLATFORM
#error "QUILLOR_PLATFORM is a build setting"
#endif

namespace quillor::bridge {
namespace {

void app_info(const CommandContext& ctx, host::CommandCall& call) {
  const auto& context = ctx.app_context;
  OrderedJson answer;
  // Without an application context the version is an empty string, so the page still gets an
  // answer.
  answer["version"] = context ? context->package.version.to_string() : std::string();
  answer["platform"] = QUILLOR_PLATFORM;
  auto ready = update_ready();
  // A default-constructed JSON value is null, which is what the page sees when no update is ready.
  answer["updateReady"] = ready ? OrderedJson(*ready) : OrderedJson();
  call.reply.resolve(answer);
}

void get_settings(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  call.reply.resolve_json_text(settings_to_json((*core)->settings.copy()));
}

void shell_reload_quillor(const CommandContext& ctx, host::CommandCall& call) {
  // Without a shell there is no view to reload, so this counts as done and answers null.
  if (!ctx.shell) return call.reply.resolve(OrderedJson());
  if (auto done = ctx.shell->reload_web_app(); !done)
    return call.reply.reject(fmt::format("reloading Quillor: {}", done.error().chain()));
  call.reply.resolve(OrderedJson());
}

void open_url(const CommandContext& ctx, host::CommandCall& call) {
  auto url = string_arg(call, "url");
  if (!url) return call.reply.reject(url.error().message());
  // Checked before the opener is looked at: a URL that is not openable gets its own reason even
  // where opening is unavailable, and it never reaches open.
  if (auto openable = platform::check_openable(*url); !openable)
    return call.reply.reject(openable.error().message());
  if (!ctx.urls) return call.reply.reject("opening URLs is not available");
  if (auto opened = ctx.urls->open(*url); !opened)
    return call.reply.reject(opened.error().message());
  call.reply.resolve(OrderedJson());
}

// The privacy pane that a page asks for. This desktop has no such settings panes, so nothing is
// opened; the choice is logged so that a page's request can still be followed.
std::string_view permission_anchor(std::string_view panel) {
  if (panel == "microphone") return "Privacy_Microphone";
  if (panel == "accessibility") return "Privacy_Accessibility";
  if (panel == "inputMonitoring") return "Privacy_ListenEvent";
  // An unknown panel name is not refused; it falls back to the general pane.
  return "Privacy";
}

void open_permission_settings(const CommandContext&, host::CommandCall& call) {
  auto panel = string_arg(call, "panel");
  if (!panel) return call.reply.reject(panel.error().message());
  log::debug("quillor_dictate_desktop::shell",
             "permission settings asked for panel {} ({}); none to open on this desktop", *panel,
             permission_anchor(*panel));
  call.reply.resolve(OrderedJson());
}

void set_settings(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  CommandArgs args(call);
  auto record = args.member("settings");
  if (!record) return call.reply.reject(record.error().message());
  auto saved = core::set_settings(*(*core)->dictation, **record);
  if (!saved)
    return call.reply.reject(invalid_args("settings", call.command, saved.error().message()));
  call.reply.resolve_json_text(std::move(*saved));
}

// The list commands run as tasks on the application's runtime: each awaits its request before
// it answers.
template <class Step>
void list_task(const CommandContext& ctx, host::CommandCall& call, Step step) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  if (!(*core)->sync) return call.reply.reject(invalid_args("core", call.command, "no sync state"));
  if (!ctx.runtime) return call.reply.reject(invalid_args("core", call.command, "no runtime"));
  // The command returns while the request is still running, so the task holds everything itself:
  // the core reference keeps the sync link alive across the wait, and the reply is a copy because
  // the call may be gone by then.
  ctx.runtime->spawn([core = *core, reply = call.reply, step = std::move(step)]() -> Task<void> {
    auto answer = co_await step(*core->sync, core->auth->tokens_path());
    reply.resolve(answer);
  });
}

template <class T>
Result<std::vector<T>> list_arg(const host::CommandCall& call, std::string_view key) {
  CommandArgs args(call);
  auto member = args.member(key);
  if (!member) return Err(std::move(member).error());
  auto list = auth::read_elements<T>(**member, &call.repeated_keys, "/" + std::string(key));
  if (!list) return Err(invalid_args(key, call.command, list.error().chain()));
  return list;
}

void get_snippets(const CommandContext& ctx, host::CommandCall& call) {
  // The lambda returns the task without awaiting it. Its two references stay valid because
  // list_task awaits the result in the same expression that supplies them.
  list_task(ctx, call, [](auth::SyncLink& link, const std::filesystem::path& tokens) {
    return auth::get_snippets(link, tokens);
  });
}

void get_wordlist(const CommandContext& ctx, host::CommandCall& call) {
  list_task(ctx, call, [](auth::SyncLink& link, const std::filesystem::path& tokens) {
    return auth::get_wordlist(link, tokens);
  });
}

// Shared body of the two commands that store a list. `key` names the page's argument and `kind`
// the list passed to put_list. The list is decoded before the task is spawned, so a malformed one
// is refused at once and no request is made.
template <class T>
void put_list_command(const CommandContext& ctx, host::CommandCall& call, std::string_view key,
                      std::string_view kind) {
  auto list = list_arg<T>(call, key);
  if (!list) return call.reply.reject(list.error().message());
  list_task(ctx, call,
            [list = std::move(*list), kind](
                auth::SyncLink& link, const std::filesystem::path& tokens) -> Task<OrderedJson> {
              auto current = co_await auth::put_list<T>(link, tokens, kind, list);
              // The page gets the list that put_list returns, which need not be the one it sent.
              co_return auth::list_to_json(current);
            });
}

void put_snippets(const CommandContext& ctx, host::CommandCall& call) {
  put_list_command<auth::Snippet>(ctx, call, "snippets", "snippets");
}

void put_wordlist(const CommandContext& ctx, host::CommandCall& call) {
  // The argument's key and the list's kind differ here: the page sends "entries" for the kind
  // "wordlist".
  put_list_command<auth::WordlistEntry>(ctx, call, "entries", "wordlist");
}

// The preview belongs to the page that started it and stops with that page's document.
void stop_preview_with_page(const CommandContext& ctx, const std::string& webview_label,
                            std::uint64_t document, const std::shared_ptr<core::Core>& core,
                            std::uint64_t preview) {
  if (!ctx.shell) return;
  std::weak_ptr<core::Core> weak = core;
  Runtime* runtime = ctx.runtime;
  // Keyed: a page that starts many previews in one document keeps one watch, the latest.
  ctx.shell->when_document_ends(webview_label, document, "mic-preview", [weak, runtime, preview] {
    // Called on the main thread; a stop waits for the capture thread and maybe for a start.
    auto stop = [weak, preview] {
      if (auto alive = weak.lock()) core::end_mic_preview(*alive->dictation, preview);
    };
    if (runtime)
      runtime->post_page_work(stop);
    else
      stop();
  });
}

void start_mic_preview(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  auto start = [ctx, reply = call.reply, turn = call.turn, label = call.webview.label(),
                document = call.document, core = *core] {
    if (auto preview = core::start_mic_preview(*core->dictation))
      stop_preview_with_page(ctx, label, document, core, *preview);
    reply.resolve(OrderedJson());
  };
  // The capture's start waits up to its time-out: on the page-work pool, neither on a runtime
  // worker nor where a dictation's injection runs. The copy of the turn keeps the calls after it
  // waiting for the start.
  if (ctx.runtime)
    ctx.runtime->post_page_work(std::move(start));
  else
    start();
}

void stop_mic_preview(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  core::stop_mic_preview(*(*core)->dictation);
  call.reply.resolve(OrderedJson());
}

void list_microphones(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  // No audio part means no microphones: the page gets an empty array, not a refusal.
  if (!(*core)->audio) return call.reply.resolve(OrderedJson::array());
  call.reply.resolve(audio::microphones_to_json(audio::list_microphones(*(*core)->audio)));
}

void preview_sound(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  auto theme = string_arg(call, "theme");
  if (!theme) return call.reply.reject(theme.error().message());
  // Without audio the call still succeeds silently, but a missing or mistyped theme has been
  // refused by then.
  if ((*core)->audio) audio::preview_sound((*core)->audio, *theme);
  call.reply.resolve(OrderedJson());
}

void start_hotkey_capture(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  hotkey::start_hotkey_capture(ctx.hotkeys);
  call.reply.resolve(OrderedJson());
}

// Looks at neither the core nor the context, so cancelling is possible even when starting would be
// refused.
void cancel_hotkey_capture(const CommandContext&, host::CommandCall& call) {
  hotkey::cancel_hotkey_capture();
  call.reply.resolve(OrderedJson());
}

void capture_hotkey_conflicts(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  auto text = string_arg(call, "hotkey");
  if (!text) return call.reply.reject(text.error().message());
  call.reply.resolve(hotkey::capture_hotkey_conflicts(ctx.hotkeys, *text).to_json());
}

void describe_hotkey(const CommandContext&, host::CommandCall& call) {
  auto text = string_arg(call, "hotkey");
  if (!text) return call.reply.reject(text.error().message());
  call.reply.resolve(OrderedJson(hotkey::describe_hotkey(*text)));
}

void get_permission_status(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  // The pointer is null when the core has no audio part.
  call.reply.resolve(read_permission_status((*core)->audio.get()).to_json());
}

void get_auth_status(const CommandContext& ctx, host::CommandCall& call) {
  auto core = core_arg(ctx, call);
  if (!core) return call.reply.reject(core.error().message());
  // Without an account state the page gets a default status instead of an error.
  auth::AuthStatus status;
  if ((*core)->auth) status = (*core)->auth->status();
  call.reply.resolve(status.to_json());
}

void restart_app(const CommandContext& ctx, host::CommandCall& call) {
  if (!ctx.shell) return call.reply.reject("the application is not available");
  // The process restarts; the page gets no answer.
  call.reply.leave_unanswered();
  ctx.shell->restart();
}

}  // namespace

// For example, key "url", command "open_url" and why "no runtime" give "invalid args `url` for
// command `open_url`: no runtime".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

Result<std::optional<std::string>> optional_string_arg(const host::CommandCall& call,
                                                       std::string_view key) {
  // The reader is a temporary. That is fine because the result owns its string and refers to
  // nothing inside it.
  return CommandArgs(call).optional_string(key);
}

Result<std::string> string_arg(const host::CommandCall& call, std::string_view key) {
  return CommandArgs(call).string(key);
}

// Gives the caller its own shared reference, which keeps the state alive for as long as the
// command or its task holds it.
Result<std::shared_ptr<core::Core>> core_arg(const CommandContext& ctx,
                                             const host::CommandCall& call) {
  if (!ctx.core) return Err(invalid_args("core", call.command, "state not managed"));
  return ctx.core;
}

const std::map<std::string, CommandBody, std::less<>>& command_table() {
  // Built once, on first use. The transparent std::less<> permits lookups by string_view without
  // making a string. Names must be unique, since the map keeps one entry per name and drops a
  // repeated one without an error.
  static const std::map<std::string, CommandBody, std::less<>> table = {
      {"app_info", app_info},
      {"auth_web_session", auth_web_session_command},
      {"cancel_hotkey_capture", cancel_hotkey_capture},
      {"capture_hotkey_conflicts", capture_hotkey_conflicts},
      {"describe_hotkey", describe_hotkey},
      {"ehr_forget_fields", ehr_forget_fields_command},
      {"ehr_get_active", ehr_get_active_command},
      {"ehr_learn_skip", ehr_learn_skip_command},
      {"ehr_learn_start", ehr_learn_start_command},
      {"ehr_learn_stop", ehr_learn_stop_command},
      {"ehr_status", ehr_status_command},
      {"ehr_transfer", ehr_transfer_command},
      {"get_auth_status", get_auth_status},
      {"get_permission_status", get_permission_status},
      {"get_profile", get_profile_command},
      {"get_settings", get_settings},
      {"get_snippets", get_snippets},
      {"get_wordlist", get_wordlist},
      {"list_microphones", list_microphones},
      {"open_permission_settings", open_permission_settings},
      {"open_url", open_url},
      {"preview_sound", preview_sound},
      {"put_snippets", put_snippets},
      {"put_wordlist", put_wordlist},
      {"restart_app", restart_app},
      {"set_settings", set_settings},
      {"shell_reload_quillor", shell_reload_quillor},
      {"start_hotkey_capture", start_hotkey_capture},
      {"start_mic_preview", start_mic_preview},
      {"stop_mic_preview", stop_mic_preview},
  };
  return table;
}

// False means only that the name is unknown; the call is then still unanswered, and replying is up
// to the caller. True means a body ran, which may have rejected the call or may answer later from
// a task.
bool dispatch(const CommandContext& ctx, host::CommandCall& call) {
  const auto& table = command_table();
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  it->second(ctx, call);
  return true;
}

}  // namespace quillor::bridge
