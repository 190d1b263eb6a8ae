#pragma once
// The sync state of the process: the directory of the sync caches, the account service's base
// URL (same rule as the account state's) and the sync client with SYNC_REQUEST_TIMEOUT. Built once
// at start-up after the account state; never changes.
//
// Thread-safe: immutable; the client is shared by concurrent requests.

#include <filesystem>
#include <string>

#include "auth/service_client.hpp"

namespace quillor::auth {

struct SyncState {
  std::filesystem::path config_dir;
  std::string base_url;
  ServiceClient client;
};

// The program's sync state: QUILLOR_ACCOUNT_URL read anew, a libcurl client, `offload` as for the
// account state.
SyncState make_sync_state(const std::filesystem::path& config_dir, Offload offload = {});

}  // namespace quillor::auth
