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
// Thread contract: load and save block the calling thread for the file access; safe from any
// thread. The sync lock is awaited by tasks.

#include <filesystem>
#include <mutex>
#include <string_view>

#include "auth/cache.hpp"
#include "runtime/async_mutex.hpp"

namespace quillor::auth {

class SyncCaches {
 public:
  explicit SyncCaches(std::filesystem::path config_dir);
  SyncCaches(const SyncCaches&) = delete;
  SyncCaches& operator=(const SyncCaches&) = delete;

  const std::filesystem::path& config_dir() const { return config_dir_; }
  std::filesystem::path path(std::string_view kind) const { return cache_path(config_dir_, kind); }

  // Never fails: a missing or invalid cache is version 0 with an empty list.
  template <class T>
  Versioned<T> load(std::string_view kind) const {
    return load_cache<T>(config_dir_, kind);
  }

  // Replaces the cache of the kind. A failure is logged as a warning naming the kind and is not
  // reported; the old file then stays as it was.
  template <class T>
  void save(std::string_view kind, const Versioned<T>& list);

  // Held across a read-modify-write of the kind, requests included.
  AsyncMutex<>& sync_lock(std::string_view kind);

 private:
  struct Kind {
    std::mutex write;
    AsyncMutex<> sync;
  };
  Kind& kind_slot(std::string_view kind);

  std::filesystem::path config_dir_;
  Kind settings_, snippets_, wordlist_, other_;
};

}  // namespace quillor::auth
