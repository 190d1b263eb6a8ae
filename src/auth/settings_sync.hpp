#pragma once
// Settings kept in step with the account service through the versioned store of the kind
// "settings": a push after every accepted settings change, one pull when the session loop starts.
// What travels is the settings value without the members that belong to this device.
//
// Thread contract: both run as tasks on the runtime. The pull's read-merge-store-save runs under
// the host's writers lock, which set_settings also holds for its store and save, so a change made
// meanwhile is neither lost nor overwritten by an older record. Pushes run one after another
// under the kind's sync lock, so two never send the same version. Both work for the account
// signed in when they began and change nothing once another one is.

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/sync_transport.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "settings/settings.hpp"

namespace quillor::auth {

inline constexpr std::array<std::string_view, 5> DEVICE_LOCAL_KEYS = {
    "hotkey", "micDeviceId", "overlayPosition", "onboardingDone", "autostart"};

// What the settings sync needs of the application. Implementations are thread-safe.
class SettingsHost {
 public:
  virtual ~SettingsHost() = default;
  // The record in force, copied under the settings lock.
  virtual Settings copy() const = 0;
  // Replaces the record in force under the settings lock.
  virtual void replace(Settings next) = 0;
  // Held by every writer of the whole record from reading the record it builds on to saving it.
  virtual std::unique_lock<std::mutex> lock_writers() = 0;
  virtual Result<void> save(const Settings& settings) = 0;
  // Launch at login switched on or off, after a pulled record that changed it was stored and
  // saved. Called with the writers' lock held.
  virtual void apply_autostart(bool enabled) = 0;
  // "settings://changed" to every window; `payload` is the compact record.
  virtual void emit_settings_changed(const std::string& payload) = 0;
};

// The synchronised settings object: the record's value less DEVICE_LOCAL_KEYS.
Json synchronised_settings(const Settings& settings);

// The merge of a pulled object into the record in force: none when nothing changes or the
// merged object does not read as settings; else the new record, normalised.
std::optional<Settings> merge_pulled_settings(const Settings& current, const Json& pulled);

Task<void> push_settings(SyncLink& link, const std::filesystem::path& tokens_path,
                         SettingsHost& host);

Task<void> pull_settings(SyncLink& link, const std::filesystem::path& tokens_path,
                         SettingsHost& host);

}  // namespace quillor::auth
