/*
 * Assembles the sync state from the resolved base URL and a new curl client with the sync
 * time-out.
 */
#include "auth/sync_state.hpp"

namespace quillor::auth {

SyncState make_sync_state(const std::filesystem::path& config_dir, Offload offload) {
  return SyncState{
      config_dir, account_base_url_from_env(),
      ServiceClient(net::make_curl_http_client(), SYNC_REQUEST_TIMEOUT, std::move(offload))};
}

}  // namespace quillor::auth
