#pragma once
// The account sync on Core: the settings host that the pull and push work on, the settings push
// that set_settings starts, and the session loop that setup starts once.
//
// Thread contract: the host is called from runtime tasks; the push is started from the thread
// that delivers page calls; the loop runs as one detached task for the life of the process.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "auth/session_loop.hpp"
#include "auth/settings_sync.hpp"
#include "auth/sync_transport.hpp"
#include "core/core.hpp"
#include "core/dictation_ports.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quillor::wiring {

// The settings record of Core for the sync. Its writers' lock is the controller's settings-change
// lock, which set_settings holds from its copy of the old record to its save.
class CoreSettingsHost final : public auth::SettingsHost {
 public:
  using Emit = std::function<void(const std::string& event, const OrderedJson& payload)>;
  CoreSettingsHost(std::weak_ptr<core::Core> core, Emit emit);

  Settings copy() const override;
  void replace(Settings next) override;
  std::unique_lock<std::mutex> lock_writers() override;
  Result<void> save(const Settings& settings) override;
  void apply_autostart(bool enabled) override;
  void emit_settings_changed(const std::string& payload) override;

 private:
  std::shared_ptr<core::Core> alive() const;
  std::weak_ptr<core::Core> core_;
  Emit emit_;
  // Stands in for the controller's lock while the controller is being built.
  std::mutex fallback_;
};

// What the sync of one process holds: the sync link, the account side of the session check, the
// settings host, the clock and the loop's dependencies over them.
struct AccountSync {
  std::shared_ptr<auth::SyncLink> sync;
  auth::AccountLink account;
  std::shared_ptr<auth::SettingsHost> settings;
  std::shared_ptr<Clock> clock;
  std::function<bool(const std::string& revoked_token)> clear_local_auth;
  std::function<void()> emit_auth_status;
  // The session loop's pause between passes.
  std::chrono::seconds pass_interval = auth::SESSION_CHECK_INTERVAL;
};

// Spawns push_settings on the runtime for every accepted settings change.
std::shared_ptr<core::SettingsPush> make_settings_push(Runtime& runtime,
                                                       std::shared_ptr<AccountSync> sync);

// Spawns run_session_loop once; the task keeps `sync` alive.
TaskHandle spawn_session_loop(Runtime& runtime, std::shared_ptr<AccountSync> sync);

}  // namespace quillor::wiring
