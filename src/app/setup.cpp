#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/config_dir.hpp"
#include "app/frame.hpp"
#include "app/main_window.hpp"
#include "app/update_loop.hpp"
#include "app/wiring/account_shell_port.hpp"
#include "app/wiring/account_sync.hpp"
#include "app/wiring/app_hotkey_host.hpp"
#include "app/wiring/command_shell.hpp"
#include "app/wiring/dictation_adapters.hpp"
#include "app/wiring/journal_ports.hpp"
#include "auth/local_auth.hpp"
#include "auth/service_client.hpp"
#include "bridge/permission_status.hpp"
#include "core/core.hpp"
#include "core/session.hpp"
#include "host/plugins/deep_link.hpp"
#include "hotkey/hotkey.hpp"
#include "injection/profiles.hpp"
#include "manifest/app_context.hpp"
#include "manifest/local_origin.hpp"
#include "platform/audio/audio_system_pulse.hpp"
#include "platform/clipboard/gtk_clipboard.hpp"
#include "platform/frontmost/ewmh_frontmost_x11.hpp"
#include "platform/keyboard/xtest_keyboard_x11.hpp"
#include "platform/open_url/gio_url_opener.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"
#include "settings/settings_file.hpp"

namespace quillor {
namespace {

constexpr std::string_view kRoot = "quillor_dictate_desktop";
// Beyond it the overlay is unmapped undrawn: its first show then pays as before, nothing worse.
constexpr std::chrono::milliseconds kOverlayWarmUpBound{5000};

std::shared_ptr<wiring::AccountSync> make_account_sync(host::App& app,
                                                       const std::shared_ptr<core::Core>& core) {
  // The sync client: its own libcurl client with the sync time-out, on the blocking pool.
  auto caller = auth::make_blocking_pool_caller(app.runtime(), net::make_curl_http_client());
  // The same rule as the account state's, read anew for the sync state.
  const std::string base_url = auth::account_base_url_from_env();
  // One set of caches with the account state, whose sign-out removes them.
  core->sync = std::make_shared<auth::SyncLink>(core->auth->synced_caches(), base_url, caller);
  auto sync = std::make_shared<wiring::AccountSync>();
  sync->sync = core->sync;
  sync->account = auth::AccountLink{core->auth->tokens_path(), base_url, caller};
  host::App emitter = app;
  sync->settings = std::make_shared<wiring::CoreSettingsHost>(
      core, [emitter](const std::string& event, const OrderedJson& payload) {
        emitter.emit(event, payload);
      });
  sync->clock = std::make_shared<SteadyClock>();
  sync->pass_interval = auth::session_pass_interval(std::getenv(auth::kSessionPassVariable));
  std::weak_ptr<core::Core> weak = core;
  // Also forgets the cached profile and a pending device code, not only the files.
  sync->clear_local_auth = [weak](const std::string& revoked_token) {
    auto alive = weak.lock();
    return alive && auth::clear_revoked_auth(*alive->auth, revoked_token);
  };
  sync->emit_auth_status = [emitter, weak] {
    if (auto alive = weak.lock()) emitter.emit("auth://status", alive->auth->status().to_json());
  };
  return sync;
}

}  // namespace

// Compares whole arguments, so "--hidden" counts at any position but "--hidden=1" does not.
bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--hidden") return true;
  }
  return false;
}

// False means that there is no overlay window or no monitor to place it on. A failed move is
// ignored and still gives true.
bool place_overlay(const host::App& app) {
  auto overlay = app.window(manifest::kOverlayLabel);
  if (!overlay) return false;
  auto monitor = overlay->current_monitor();
  if (!monitor || !*monitor) return false;
  const auto& m = **monitor;
  const double s = m.scale_factor;
  // Monitor values are divided by the scale to get logical units, then a box 360 wide and 64 high
  // is centred with 120 left below it. A 3840 by 2160 monitor at the origin with scale 2 is 1920
  // by 1080 logical, so left is (1920 - 360) * 0.5 = 780 and top is 1080 - 64 - 120 = 896.
  const double left = m.position.x / s + (m.size.width / s - 360.0) * 0.5;
  const double top = m.position.y / s + m.size.height / s - 64.0 - 120.0;
  (void)overlay->set_position({left, top});
  log::debug(kRoot, "overlay placed at {}, {}", left, top);
  return true;
}

Result<void> setup_app(host::App& app, wiring::CommandDispatcher& commands) {
  auto config_dir = app_config_dir();
  if (!config_dir) return Err(std::move(config_dir).error());
  const auto settings_path = *config_dir / "settings.json";
  Settings settings = load_settings(settings_path);

  // Account requests run on the blocking pool, off the runtime's workers.
  auto auth = std::make_shared<auth::AuthState>(*config_dir, auth::offload_to(app.runtime()));

  auto profiles = injection::load_injection_profiles(*config_dir);
  injection::InjectionServices services;
  services.keyboard = std::make_shared<platform::XTestKeyboardService>();
  // The clipboard service belongs to the GTK thread, which setup runs on. The paste and the
  // journal transfer write through this one object, so a paste's restore sees a note placed
  // after it and leaves it.
  services.clipboard = platform::GtkClipboardService::create();
  auto clipboard = services.clipboard;
  auto engine = injection::new_injection(std::move(profiles), std::move(services));

  core::CoreInit init;
  init.settings_path = settings_path;
  init.injection = engine;
  init.settings = std::move(settings);
  auto core = std::make_shared<core::Core>(std::move(init));
  core->auth = std::move(auth);
  core->audio = platform::make_pulse_audio_system();

  // The hotkey side's host lives in the shell's registry for the process: the global-shortcut
  // handler finds it there by its type.
  auto hotkeys = wiring::make_hotkey_host(app, core);
  app.manage<hotkey::HotkeyHost>(hotkeys);
  auto pause_item = std::make_shared<wiring::PauseItemSlot>();

  wiring::DictationWiring wiring;
  wiring.core = core;
  wiring.app = app;
  wiring.pause_item = pause_item;
  wiring.runtime = &app.runtime();
  wiring.audio = core->audio;
  wiring.frontmost = std::make_shared<platform::EwmhFrontmostApp>();
  std::weak_ptr<hotkey::HotkeyHost> weak_hotkeys = hotkeys;
  wiring.register_hotkey = [weak_hotkeys](std::string_view spec) -> Result<void> {
    auto alive = weak_hotkeys.lock();
    if (!alive) return Err("the application is shutting down");
    return hotkey::register_hotkey(alive, spec);
  };
  wiring.config_dir = *config_dir;
  auto account_sync = make_account_sync(app, core);
  wiring.push = wiring::make_settings_push(app.runtime(), account_sync);
  core->dictation = wiring::make_dictation_controller(wiring);

  app.manage(core);

  auto context = std::make_shared<bridge::CommandContext>();
  context->core = core;
  context->app_context = app.state<manifest::AppContext>();
  context->hotkeys = hotkeys;
  context->shell = std::make_shared<wiring::AppCommandShell>(app);
  auto urls = std::make_shared<platform::GioUrlOpener>();
  context->urls = urls;
  context->runtime = &app.runtime();
  context->account_shell = std::make_shared<wiring::ShellAccountPort>(app);
  context->journal = wiring::make_journal(app, core, clipboard);
  // The web app's grant goes into the authority that the commands' context carries.
  auto* authority = context->app_context ? context->app_context->authority.get() : nullptr;
  commands.set_context(std::move(context));

  host::App link_app = app;
  app.listen("deep-link://new-url",
             [link_app](const host::Event& e) { on_deep_link(link_app, e); });
  if (auto links = app.plugin<host::DeepLinkPlugin>()) (void)links->register_schemes();

  const Settings copy = core->settings.copy();

  if (auto built = build_windows(app, authority, urls); !built) return built;
  if (auto tray = build_tray(app, core, pause_item); !tray) return tray;

  if (auto registered = hotkey::register_hotkey(hotkeys, copy.hotkey); !registered) {
    log::warn(kRoot, "initial hotkey registration failed: {}", registered.error().chain());
  }

  core::apply_autostart(*core->dictation, copy.autostart);

  app.runtime().spawn(run_update_loop(app));
  wiring::spawn_session_loop(app.runtime(), account_sync);

  place_overlay(app);

  app.emit("auth://status", core->auth->status().to_json());
  app.emit("permissions://status", bridge::read_permission_status(core->audio.get()).to_json());

  if (auto overlay = app.window(manifest::kOverlayLabel)) {
    (void)overlay->set_ignore_cursor_events(true);
    // Its first frame takes WebKit long after the first map: drawn now, the first dictation's
    // show is only a map.
    if (auto warmed = overlay->warm_up(kOverlayWarmUpBound); !warmed)
      log::warn(kRoot, "the overlay is not prepared: {}", warmed.error().chain());
  }

  if (!started_hidden(app.args())) show_main_window(app);
  log::debug(kRoot, "setup done");
  return Ok();
}

}  // namespace quillor
