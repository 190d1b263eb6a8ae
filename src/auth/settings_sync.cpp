#include "auth/settings_sync.hpp"

#include <algorithm>

#include "auth/json_equal.hpp"
#include "auth/lists.hpp"
#include "auth/tokens.hpp"
#include "runtime/log.hpp"

namespace quillor::auth {
namespace {

constexpr std::string_view kKind = "settings";
constexpr std::string_view kCoreLogTarget = "quillor_dictate_desktop::core";

bool device_local(std::string_view key) {
  return std::find(DEVICE_LOCAL_KEYS.begin(), DEVICE_LOCAL_KEYS.end(), key) !=
         DEVICE_LOCAL_KEYS.end();
}

// The copy to merge: the service's when it is newer (then cached), else the local one; none when
// the account of `token` is no longer the one signed in.
Task<std::optional<Versioned<SettingsElement>>> choose_copy(SyncLink& link,
                                                            const std::string& token) {
  const std::optional<std::string> account = token;
  auto guard = co_await link.caches.sync_lock(kKind).lock();
  auto local = link.caches.load<SettingsElement>(kKind);
  auto remote = co_await fetch_remote<SettingsElement>(link, kKind, token);
  if (remote && remote->version > local.version) {
    if (!link.caches.save_for(account, kKind, *remote)) co_return std::nullopt;
    co_return std::move(*remote);
  }
  co_return local;
}

// Merge, store, save and apply under the writers' lock, so that no other writer of the record
// lands between the copy the merge builds on and the save. Only launch at login is brought in
// line: the gain, the hotkey and a running dictation are set_settings' alone.
std::optional<Settings> store_pulled(SettingsHost& host, const Json& pulled) {
  auto writers = host.lock_writers();
  auto next = merge_pulled_settings(host.copy(), pulled);
  if (!next) return std::nullopt;
  const Settings previous = host.copy();
  host.replace(*next);
  if (auto saved = host.save(*next); !saved) {
    log::warn(kCoreLogTarget, "failed saving pulled settings: {}", saved.error().chain());
  }
  if (next->autostart != previous.autostart) host.apply_autostart(next->autostart);
  return next;
}

}  // namespace

Json synchronised_settings(const Settings& settings) {
  Json value = settings_to_value(settings);
  for (const auto key : DEVICE_LOCAL_KEYS) value.erase(std::string(key));
  return value;
}

std::optional<Settings> merge_pulled_settings(const Settings& current, const Json& pulled) {
  if (!pulled.is_object() || pulled.empty()) return std::nullopt;
  Json merged = settings_to_value(current);
  bool changed = false;
  // One level deep: a nested object that differs anywhere is replaced whole.
  for (auto it = pulled.begin(); it != pulled.end(); ++it) {
    if (device_local(it.key())) continue;
    const auto mine = merged.find(it.key());
    if (mine == merged.end() || !json_equal(*mine, *it)) {
      merged[it.key()] = *it;
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  auto read = read_settings_map(OrderedJson(merged));
  if (!read) return std::nullopt;
  Settings next = std::move(*read);
  normalize_settings(next);
  return next;
}

Task<void> push_settings(SyncLink& link, const std::filesystem::path& tokens_path,
                         SettingsHost& host) {
  const auto token = read_access_token(tokens_path);
  Versioned<SettingsElement> next;
  next.data.push_back(synchronised_settings(host.copy()));
  auto guard = co_await link.caches.sync_lock(kKind).lock();
  next.version = next_version(link.caches.load<SettingsElement>(kKind).version);
  // Kept and sent only for the account signed in when the change was made.
  if (!link.caches.save_for(token, kKind, next) || !token) co_return;
  // The answer is not used: a conflict copy is cached by the push and reaches the record in
  // force through the next start's pull.
  (void)co_await push_remote<SettingsElement>(link, kKind, *token, next);
}

Task<void> pull_settings(SyncLink& link, const std::filesystem::path& tokens_path,
                         SettingsHost& host) {
  const auto token = read_access_token(tokens_path);
  if (!token) co_return;
  const auto chosen = co_await choose_copy(link, *token);
  if (!chosen || chosen->data.empty()) co_return;
  // A pull for an account signed out meanwhile changes nothing of this device's settings.
  std::optional<Settings> stored;
  (void)link.caches.run_for(token, [&] { stored = store_pulled(host, chosen->data.front()); });
  if (!stored) co_return;
  host.emit_settings_changed(settings_to_json(*stored));
}

}  // namespace quillor::auth
