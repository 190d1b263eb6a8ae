/*
 * Guards the cache files with two levels of mutex: account_ ties a write or removal to the token
 * in tokens.json, and a mutex per kind serialises the file work itself. Account-bound writes take
 * account_, read the token, then reach save(), which takes the kind's mutex. sign_out() takes them
 * in the same order, so the two paths cannot deadlock.
 */
#include "auth/sync_caches.hpp"

#include "auth/sync_envelope.hpp"
#include "auth/tokens.hpp"
#include "runtime/files.hpp"
#include "runtime/log.hpp"

namespace quillor::auth {
namespace {

constexpr std::string_view kSyncLogTarget = "quillor_dictate_desktop::auth::sync";
// Each name needs its own branch in kind_slot() too; a kind left out here would keep its cache
// file after a sign-out.
constexpr std::string_view kSyncedKinds[] = {"settings", "snippets", "wordlist"};

}  // namespace

// tokens_path_ may build on config_dir_ because config_dir_ is declared, and so initialised,
// first.
SyncCaches::SyncCaches(std::filesystem::path config_dir, std::filesystem::path tokens_path)
    : config_dir_(std::move(config_dir)),
      tokens_path_(tokens_path.empty() ? config_dir_ / "tokens.json" : std::move(tokens_path)) {}

// Reads the file at each call and takes no lock, so the answer holds only as long as the caller
// has account_. None equals none: work begun signed out still matches while nobody is signed in.
bool SyncCaches::signed_in_as(const std::optional<std::string>& account) const {
  return read_access_token(tokens_path_) == account;
}

bool SyncCaches::run_for(const std::optional<std::string>& account,
                         const std::function<void()>& work) {
  std::lock_guard lock(account_);
  if (!signed_in_as(account)) return false;
  work();
  return true;
}

void SyncCaches::with_account_lock(const std::function<void()>& work) {
  std::lock_guard lock(account_);
  work();
}

bool SyncCaches::sign_out(const std::function<void()>& remove_account,
                          const std::optional<std::string>& only_for) {
  std::lock_guard lock(account_);
  // Without only_for the check is skipped and the sign-out is unconditional.
  if (only_for && !signed_in_as(only_for)) return false;
  remove_account();
  for (const auto kind : kSyncedKinds) {
    std::lock_guard write(kind_slot(kind).write);
    // With an error code, a failed removal does not throw, so the remaining kinds are still
    // removed.
    std::error_code ec;
    std::filesystem::remove(path(kind), ec);
  }
  return true;
}

SyncCaches::Kind& SyncCaches::kind_slot(std::string_view kind) {
  if (kind == "settings") return settings_;
  if (kind == "snippets") return snippets_;
  if (kind == "wordlist") return wordlist_;
  // Unknown kinds share one slot, so they wait for one another.
  return other_;
}

AsyncMutex<>& SyncCaches::sync_lock(std::string_view kind) {
  return kind_slot(kind).sync;
}

template <class T>
void SyncCaches::save(std::string_view kind, const Versioned<T>& list) {
  // The configuration directory holds tokens: private from the start. A directory that cannot be
  // made shows up as the failed write below.
  (void)make_private_directory(config_dir_);
  const std::string text = write_versioned(list, JsonLayout::Pretty);
  std::lock_guard lock(kind_slot(kind).write);
  // Snippets and words are the user's own clinical text: readable by the user alone.
  if (auto written = write_file_atomically(path(kind), text, 0600); !written) {
    // The system's own text; the path is the configuration directory's.
    log::warn(kSyncLogTarget, "failed writing {} cache: {}", kind,
              written.error().messages().back());
  }
}

template <class T>
bool SyncCaches::save_for(const std::optional<std::string>& account, std::string_view kind,
                          const Versioned<T>& list) {
  // True means the account matched, even if the write failed, since save() only logs that.
  return run_for(account, [&] { save(kind, list); });
}

template <class T>
std::optional<std::string> SyncCaches::save_for_signed_in(std::string_view kind,
                                                          const Versioned<T>& list) {
  // Calling save_for() under this lock would lock account_ twice; save() takes only the kind's
  // mutex.
  std::lock_guard lock(account_);
  auto account = read_access_token(tokens_path_);
  save(kind, list);
  return account;
}

// The template bodies are visible only here, so a new element type needs its own instantiations to
// link.
template void SyncCaches::save<Snippet>(std::string_view, const Versioned<Snippet>&);
template void SyncCaches::save<WordlistEntry>(std::string_view, const Versioned<WordlistEntry>&);
template void SyncCaches::save<SettingsElement>(std::string_view,
                                                const Versioned<SettingsElement>&);
template bool SyncCaches::save_for<Snippet>(const std::optional<std::string>&, std::string_view,
                                            const Versioned<Snippet>&);
template bool SyncCaches::save_for<WordlistEntry>(const std::optional<std::string>&,
                                                  std::string_view,
                                                  const Versioned<WordlistEntry>&);
template bool SyncCaches::save_for<SettingsElement>(const std::optional<std::string>&,
                                                    std::string_view,
                                                    const Versioned<SettingsElement>&);
template std::optional<std::string> SyncCaches::save_for_signed_in<Snippet>(
    std::string_view, const Versioned<Snippet>&);
template std::optional<std::string> SyncCaches::save_for_signed_in<WordlistEntry>(
    std::string_view, const Versioned<WordlistEntry>&);

}  // namespace quillor::auth
