#include "auth/session_loop.hpp"

#include "auth/tokens.hpp"
#include "net/header_value.hpp"
#include "runtime/log.hpp"

namespace quillor::auth {
namespace {

constexpr std::string_view kLogTarget = "quillor_dictate_desktop";

// Works for the account of `token` only: once another account (or none) is signed in, nothing
// more is fetched, written or pushed, so one account's list never reaches another.
template <class T>
Task<void> sync_kind(SyncLink& sync, std::string_view kind, const std::string& token) {
  const std::optional<std::string> account = token;
  auto guard = co_await sync.caches.sync_lock(kind).lock();
  if (!sync.caches.signed_in_as(account)) co_return;
  const auto local = sync.caches.load<T>(kind);
  const auto remote = co_await fetch_remote<T>(sync, kind, token);
  if (!remote) co_return;
  if (remote->version > local.version) {
    (void)sync.caches.save_for(account, kind, *remote);
  } else if (remote->version < local.version && !local.data.empty() &&
             sync.caches.signed_in_as(account)) {
    (void)co_await push_remote<T>(sync, kind, token, local);
  }
}

Task<std::optional<bool>> check_session_for(AccountLink& account, const std::string& token) {
  auto authorization = net::bearer_header(token);
  if (!authorization) co_return std::nullopt;
  net::HttpRequest request;
  request.method = net::HttpMethod::Get;
  request.url = account.base_url + "/v1/session/check";
  request.headers.push_back(std::move(*authorization));
  request.timeout = account.timeout;
  // A 401 head is the answer: a body that stalls after it changes nothing.
  request.body_failure = net::HttpRequest::BodyFailure::InResponse;
  auto answer = co_await account.http->send(request);
  if (!answer) co_return std::nullopt;
  if (answer->status == 401) co_return false;
  if (answer->body_error) co_return std::nullopt;
  auto parsed = parse_json_strict(answer->body);
  if (!parsed || !parsed->value.is_object()) co_return std::nullopt;
  const auto active = parsed->value.find("active");
  if (active == parsed->value.end() || !active->is_boolean()) co_return std::nullopt;
  co_return active->get<bool>();
}

}  // namespace

std::chrono::seconds session_pass_interval(const char* value) {
  if (value == nullptr) return SESSION_CHECK_INTERVAL;
  const std::string_view text(value);
  const auto largest = SESSION_CHECK_INTERVAL.count();
  if (text.empty()) return SESSION_CHECK_INTERVAL;
  std::chrono::seconds::rep seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return SESSION_CHECK_INTERVAL;
    // "045" runs through 0, 4 and 45, so leading zeros are accepted; "301" passes 3 and 30 and is
    // rejected at 301.
    seconds = seconds * 10 + (c - '0');
    // Stopping here also keeps a long run of digits from overflowing.
    if (seconds > largest) return SESSION_CHECK_INTERVAL;
  }
  // Catches "0" and "000", which would leave the loop without a pause.
  if (seconds < 1) return SESSION_CHECK_INTERVAL;
  return std::chrono::seconds(seconds);
}

Task<std::optional<bool>> check_session(AccountLink& account) {
  const auto token = read_access_token(account.tokens_path);
  if (!token) co_return std::nullopt;
  co_return co_await check_session_for(account, *token);
}

Task<void> sync_lists(const std::optional<std::string>& token, SyncLink& sync) {
  if (!token) co_return;
  co_await sync_kind<Snippet>(sync, "snippets", *token);
  co_await sync_kind<WordlistEntry>(sync, "wordlist", *token);
}

Task<void> run_session_loop(const SessionLoopDeps& deps) {
  co_await pull_settings(*deps.sync, deps.account->tokens_path, *deps.settings);
  {
    const auto token = read_access_token(deps.account->tokens_path);
    co_await sync_lists(token, *deps.sync);
  }
  for (;;) {
    co_await deps.clock->sleep_for(deps.interval);
    const auto checked = read_access_token(deps.account->tokens_path);
    if (checked) {
      const auto outcome = co_await check_session_for(*deps.account, *checked);
      // A sign-in made while the check waited keeps its token: only the checked one is revoked.
      if (outcome == std::optional<bool>(false) && deps.clear_local_auth(*checked)) {
        log::info(kLogTarget, "device session revoked remotely — logging out");
        deps.emit_auth_status();
        continue;
      }
    }
    const auto token = read_access_token(deps.account->tokens_path);
    co_await sync_lists(token, *deps.sync);
  }
}

}  // namespace quillor::auth
