#include "app/wiring/account_sync.hpp"

#include "core/session.hpp"
#include "runtime/log.hpp"
#include "settings/settings_file.hpp"

namespace quillor::wiring {
namespace {

class SyncSettingsPush final : public core::SettingsPush {
 public:
  SyncSettingsPush(Runtime& runtime, std::shared_ptr<AccountSync> sync)
      : runtime_(runtime), sync_(std::move(sync)) {}
  void spawn_push() override {
    // Captures the shared state and not `this`, so the queued callable does not depend on this
    // object still existing.
    auto sync = sync_;
    runtime_.spawn([sync]() {
      return auth::push_settings(*sync->sync, sync->account.tokens_path, *sync->settings);
    });
  }

 private:
  Runtime& runtime_;
  std::shared_ptr<AccountSync> sync_;
};

// The loop's dependencies, kept with the task that uses them.
struct LoopState {
  // Declared before deps and so destroyed after it, which keeps the raw pointers in deps from
  // outliving their targets.
  std::shared_ptr<AccountSync> sync;
  auth::SessionLoopDeps deps;
};

}  // namespace

CoreSettingsHost::CoreSettingsHost(std::weak_ptr<core::Core> core, Emit emit)
    : core_(std::move(core)), emit_(std::move(emit)) {}

std::shared_ptr<core::Core> CoreSettingsHost::alive() const {
  return core_.lock();
}

// Once Core is gone this returns default Settings; save() fails in that state, so those defaults
// do not reach the settings file through this host.
Settings CoreSettingsHost::copy() const {
  auto core = alive();
  return core ? core->settings.copy() : Settings{};
}

void CoreSettingsHost::replace(Settings next) {
  if (auto core = alive()) core->settings.replace(std::move(next));
}

// The mutex is returned locked, and the caller should keep it from copy() through save().
// Releasing it earlier would let another writer's change land in between and be overwritten.
std::unique_lock<std::mutex> CoreSettingsHost::lock_writers() {
  auto core = alive();
  if (core && core->dictation) return std::unique_lock(core->dictation->settings_change_mutex);
  return std::unique_lock(fallback_);
}

Result<void> CoreSettingsHost::save(const Settings& settings) {
  auto core = alive();
  if (!core) return Err("the application is shutting down");
  return save_settings(core->settings_path, settings);
}

void CoreSettingsHost::apply_autostart(bool enabled) {
  // Only launch at login: a pull leaves the capture's gain, the hotkey and a dictation alone.
  auto core = alive();
  if (core && core->dictation) core::apply_autostart(*core->dictation, enabled);
}

void CoreSettingsHost::emit_settings_changed(const std::string& payload) {
  if (!emit_) return;
  auto parsed = parse_json_strict(payload);
  if (!parsed) return;  // a payload that cannot be built is dropped
  emit_("settings://changed", parsed->value);
}

std::shared_ptr<core::SettingsPush> make_settings_push(Runtime& runtime,
                                                       std::shared_ptr<AccountSync> sync) {
  return std::make_shared<SyncSettingsPush>(runtime, std::move(sync));
}

TaskHandle spawn_session_loop(Runtime& runtime, std::shared_ptr<AccountSync> sync) {
  auto state = std::make_shared<LoopState>();
  state->sync = std::move(sync);
  auto& s = *state->sync;
  // These pointers stay good because state owns the AccountSync that `s` refers to, and the
  // callable below owns state.
  state->deps = auth::SessionLoopDeps{s.clock.get(),    &s.account,         s.sync.get(),
                                      s.settings.get(), s.clear_local_auth, s.emit_auth_status,
                                      s.pass_interval};
  return runtime.spawn([state]() { return auth::run_session_loop(state->deps); });
}

}  // namespace quillor::wiring
