#include "auth/sync_caches.hpp"

#include "auth/sync_envelope.hpp"
#include "runtime/files.hpp"
#include "runtime/log.hpp"

namespace quillor::auth {
namespace {

constexpr std::string_view kSyncLogTarget = "quillor_dictate_desktop::auth::sync";

}  // namespace

SyncCaches::SyncCaches(std::filesystem::path config_dir) : config_dir_(std::move(config_dir)) {}

SyncCaches::Kind& SyncCaches::kind_slot(std::string_view kind) {
  if (kind == "settings") return settings_;
  if (kind == "snippets") return snippets_;
  if (kind == "wordlist") return wordlist_;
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
    log::warn(kSyncLogTarget, "failed writing {} cache: {}", kind, written.error().chain());
  }
}

template void SyncCaches::save<Snippet>(std::string_view, const Versioned<Snippet>&);
template void SyncCaches::save<WordlistEntry>(std::string_view, const Versioned<WordlistEntry>&);
template void SyncCaches::save<SettingsElement>(std::string_view,
                                                const Versioned<SettingsElement>&);

}  // namespace quillor::auth
