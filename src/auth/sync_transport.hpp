#pragma once
// The two requests that carry a versioned list between the desktop and the account service:
// GET and PUT "{base}/v1/sync/{kind}". Neither logs or reports an error: every outcome folds into
// the result. No request is made with a token that is no valid header value.
//
// Thread contract: awaited by tasks on the runtime; no state between calls beyond SyncLink.
// Reference arguments must stay alive until the awaited task ends.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/cache.hpp"
#include "auth/http_caller.hpp"
#include "auth/sync_caches.hpp"
#include "runtime/runtime.hpp"

namespace quillor::auth {

inline constexpr std::chrono::milliseconds SYNC_REQUEST_TIMEOUT{3000};

// What the sync operations need of the sync state: the caches of the configuration directory
// (shared with the account state, whose sign-out removes them), the account service's base URL
// (used exactly as stored) and the sync client.
struct SyncLink {
  SyncLink(std::shared_ptr<SyncCaches> caches_in, std::string base_url_in,
           std::shared_ptr<HttpCaller> http_in,
           std::chrono::milliseconds timeout_in = SYNC_REQUEST_TIMEOUT)
      : shared_caches(std::move(caches_in)),
        caches(*shared_caches),
        base_url(std::move(base_url_in)),
        http(std::move(http_in)),
        timeout(timeout_in) {}
  // Caches of their own over `config_dir`, its tokens.json naming the account.
  SyncLink(std::filesystem::path config_dir, std::string base_url_in,
           std::shared_ptr<HttpCaller> http_in,
           std::chrono::milliseconds timeout_in = SYNC_REQUEST_TIMEOUT)
      : SyncLink(std::make_shared<SyncCaches>(std::move(config_dir)), std::move(base_url_in),
                 std::move(http_in), timeout_in) {}

  const std::shared_ptr<SyncCaches> shared_caches;
  SyncCaches& caches;
  const std::string base_url;
  const std::shared_ptr<HttpCaller> http;
  const std::chrono::milliseconds timeout;
};

// The service's copy, or none (nothing sent, no answer in time, a status outside 200..299, or a
// body that is no valid envelope of the kind).
template <class T>
Task<std::optional<Versioned<T>>> fetch_remote(SyncLink& link, std::string_view kind,
                                               const std::string& token);

// The list given, or the service's copy after a 409 whose body is a valid envelope; that copy is
// also written to the cache of the kind while `token` is still the account signed in (else the
// list given, nothing written).
template <class T>
Task<Versioned<T>> push_remote(SyncLink& link, std::string_view kind, const std::string& token,
                               const Versioned<T>& list);

}  // namespace quillor::auth
