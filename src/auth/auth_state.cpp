/*
 * Loads the cached email once, at construction, and from then on serves it and the pending device
 * code from memory. Getters return copies and setters replace the whole value, so a get followed
 * by a set is not one atomic step. The setters write no file.
 */
#include "auth/auth_state.hpp"

#include <algorithm>

#include "runtime/files.hpp"
#include "runtime/json.hpp"
#include "runtime/unicode.hpp"

namespace quillor::auth {

ProfileCache read_profile_cache(const std::filesystem::path& auth_path) {
  auto text = read_file(auth_path);
  if (!text || !is_valid_utf8(*text)) return {};
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->value.is_object()) return {};
  // Repeats are looked up by JSON pointer: {"email":"a","email":"b"} gives the empty profile,
  // while a repeat at "/x/email" does not trip this check.
  if (parsed->duplicate_keys.contains("/email")) return {};
  const auto it = parsed->value.find("email");
  if (it == parsed->value.end()) return {};
  if (!it->is_string()) return {};
  return ProfileCache{it->get<std::string>()};
}

AuthState::AuthState(const std::filesystem::path& config_dir, Offload offload)
    : AuthState(config_dir, account_base_url_from_env(),
                ServiceClient(net::make_curl_http_client(), ACCOUNT_REQUEST_TIMEOUT,
                              std::move(offload))) {}

// Members initialise in the header's declaration order, so auth_path_ must stay declared before
// profile_, and tokens_path_ before synced_, whose initialisers read them.
AuthState::AuthState(const std::filesystem::path& config_dir, std::string base_url,
                     ServiceClient client)
    : base_url_(std::move(base_url)),
      auth_path_(config_dir / "auth.json"),
      tokens_path_(config_dir / "tokens.json"),
      client_(std::move(client)),
      profile_(read_profile_cache(auth_path_)),
      synced_(std::make_shared<SyncCaches>(config_dir, tokens_path_)) {}

std::optional<std::string> AuthState::pending_device_code() const {
  std::lock_guard lock(pending_mutex_);
  return pending_device_code_;
}

void AuthState::set_pending_device_code(std::optional<std::string> code) {
  std::lock_guard lock(pending_mutex_);
  pending_device_code_ = std::move(code);
}

ProfileCache AuthState::profile() const {
  std::lock_guard lock(profile_mutex_);
  return profile_;
}

void AuthState::set_profile(ProfileCache profile) {
  std::lock_guard lock(profile_mutex_);
  profile_ = std::move(profile);
}

}  // namespace quillor::auth
