#pragma once
// The session loop: one task per process, never ended. It pulls the settings and syncs the
// lists once, then every SESSION_CHECK_INTERVAL asks the account service whether this device's
// session is still active, signs out locally when it is not, and otherwise syncs the lists again.
// The token is read anew before every use; nothing is kept between passes.
//
// Thread contract: the loop and its steps run on one task; waits go through the given Clock.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/http_caller.hpp"
#include "auth/service_client.hpp"
#include "auth/settings_sync.hpp"
#include "auth/sync_transport.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace quillor::auth {

inline constexpr std::chrono::seconds SESSION_CHECK_INTERVAL{300};

// Shortens the pause between passes for test runs of the whole program: whole seconds from 1 to
// 300, written as plain decimal digits. Read once, when the program starts.
inline constexpr const char* kSessionPassVariable = "QUILLOR_SESSION_PASS_SECONDS";
// The pause that a value of kSessionPassVariable asks for; none (unset) or any other text is
// SESSION_CHECK_INTERVAL.
std::chrono::seconds session_pass_interval(const char* value);

// The account side of the session check: the token file, the base URL (joined by plain
// concatenation) and the account client.
struct AccountLink {
  std::filesystem::path tokens_path;
  std::string base_url;
  std::shared_ptr<HttpCaller> http;
  std::chrono::milliseconds timeout = ACCOUNT_REQUEST_TIMEOUT;
};

struct SessionLoopDeps {
  Clock* clock = nullptr;
  AccountLink* account = nullptr;
  SyncLink* sync = nullptr;
  SettingsHost* settings = nullptr;
  // Removes tokens.json, auth.json and the synced caches and forgets the cached profile and
  // pending device code, while the given token (the one found revoked) is still the one stored;
  // answers whether it did.
  std::function<bool(const std::string& revoked_token)> clear_local_auth;
  // "auth://status" to every window.
  std::function<void()> emit_auth_status;
  // The pause between passes, on `clock`.
  std::chrono::seconds interval = SESSION_CHECK_INTERVAL;
};

// True: active; false: inactive (401, or any other status with {"active": false}); none: no
// answer. Never sends without a token.
Task<std::optional<bool>> check_session(AccountLink& account);

// The snippets, then the word list: a newer remote copy is adopted whole, an older one is
// replaced by a push of the local list unchanged (when that list is not empty).
Task<void> sync_lists(const std::optional<std::string>& token, SyncLink& sync);

// Never returns. `deps` and what it points to outlive the task.
Task<void> run_session_loop(const SessionLoopDeps& deps);

}  // namespace quillor::auth
