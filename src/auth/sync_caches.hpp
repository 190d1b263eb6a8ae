#pragma once
// The three local list caches of the configuration directory (settings-sync.json, snippets.json,
// wordlist.json) with their writers.
//
// Every save replaces the file atomically (temporary file, fsync, rename), so an interrupted or
// overlapping write never leaves a cut file that would read as an empty list; saves of one kind
// are serialised. Besides, each kind has a sync lock that every read-modify-write sequence of the
// kind holds to its end (a put with its push, a fetch that may store, a settings push), so two of
// them never work from the same cached version.
//
// The caches belong to the account that fetched them. A sync works for the account signed in
// when it began (the access token it read, none when signed out) and writes only while that
// account is still the one in tokens.json; a sign-out removes the caches under the same lock, so
// nothing of the old account is written after it and nothing is read or pushed for the next one.
//
// Thread contract: load and save block the calling thread for the file access; safe from any
// thread. The sync lock is awaited by tasks; the account lock is held for a check with the file
// work that depends on it (a cache or settings save, the token writes of a sign-in, a sign-out's
// removals), never across a request.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cache.hpp"
#include "runtime/async_mutex.hpp"

namespace quillor::auth {

class SyncCaches {
 public:
  // `tokens_path` names the account signed in; by default the directory's tokens.json.
  explicit SyncCaches(std::filesystem::path config_dir, std::filesystem::path tokens_path = {});
  SyncCaches(const SyncCaches&) = delete;
  SyncCaches& operator=(const SyncCaches&) = delete;

  const std::filesystem::path& config_dir() const { return config_dir_; }
  std::filesystem::path path(std::string_view kind) const { return cache_path(config_dir_, kind); }

  // Never fails: a missing or invalid cache is version 0 with an empty list.
  template <class T>
  Versioned<T> load(std::string_view kind) const {
    return load_cache<T>(config_dir_, kind);
  }

  // Replaces the cache of the kind when `account` is still the one signed in; false (nothing
  // written) when another account, or none, has taken its place. A failed write is logged as a
  // warning naming the kind and is not reported; the old file then stays as it was.
  template <class T>
  bool save_for(const std::optional<std::string>& account, std::string_view kind,
                const Versioned<T>& list);

  // Replaces the cache of the kind for the account signed in, read once under the account lock
  // (no sign-out in between), and answers that account's access token; when signed out (none)
  // the cache is written all the same. A failed write as for save_for.
  template <class T>
  std::optional<std::string> save_for_signed_in(std::string_view kind, const Versioned<T>& list);

  // Whether `account` (an access token, none: signed out) is the one signed in now.
  bool signed_in_as(const std::optional<std::string>& account) const;

  // Runs `work` while `account` is the one signed in, with no sign-out in between; false when it
  // is not (nothing runs).
  bool run_for(const std::optional<std::string>& account, const std::function<void()>& work);

  // Runs `work` under the account lock, so no sign-out and no write made for an account lands in
  // between. `work` must not call back into this object's account-locked calls.
  void with_account_lock(const std::function<void()>& work);

  // Signs out: runs `remove_account` (which removes tokens.json) and removes the three caches,
  // with no write for any account in between. With `only_for`, nothing happens unless that token
  // is still the one signed in. Answers whether it signed out.
  bool sign_out(const std::function<void()>& remove_account,
                const std::optional<std::string>& only_for = std::nullopt);

  // Held across a read-modify-write of the kind, requests included.
  AsyncMutex<>& sync_lock(std::string_view kind);

  // Replaces the cache of the kind whoever is signed in; the sync itself writes through
  // save_for.
  template <class T>
  void save(std::string_view kind, const Versioned<T>& list);

 private:
  struct Kind {
    std::mutex write;
    AsyncMutex<> sync;
  };
  Kind& kind_slot(std::string_view kind);

  std::filesystem::path config_dir_;
  std::filesystem::path tokens_path_;
  // Held by every write made for an account and by a sign-out.
  mutable std::mutex account_;
  Kind settings_, snippets_, wordlist_, other_;
};

}  // namespace quillor::auth
