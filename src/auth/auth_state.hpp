#pragma once
// The account state of the process: the account service's base URL, the paths of tokens.json and
// auth.json, the account client, the pending device code and the cached profile, each under its
// own mutex, and the web-session guards. Built once at start-up; paths and base URL never change.
//
// Thread-safe: each mutex guards only its own value and is held only to copy or replace it.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "auth/service_client.hpp"
#include "auth/sync_caches.hpp"
#include "auth/web_session_guards.hpp"
#include "runtime/json.hpp"

namespace quillor::auth {

// The payload of "auth://status" and the answer of get_auth_status.
struct AuthStatus {
  bool logged_in = false;  // tokens.json holds an access token
  std::string email;       // the cached profile's
  // {"loggedIn":…,"email":…}
  OrderedJson to_json() const;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

struct ProfileCache {
  std::string email;  // empty when none is cached
  friend bool operator==(const ProfileCache&, const ProfileCache&) = default;
};

// auth.json as read at start-up: "email" a string or absent (empty); anything else (no file, not
// UTF-8, not one JSON object, trailing text, "email" of another type or repeated) gives the empty
// profile. Other members are ignored.
ProfileCache read_profile_cache(const std::filesystem::path& auth_path);

class AuthState {
 public:
  // The program's state: base URL by the QUILLOR_ACCOUNT_URL rule and the account client on
  // libcurl with ACCOUNT_REQUEST_TIMEOUT; `offload` takes requests off the runtime's workers
  // (empty: inline). Reads auth.json.
  explicit AuthState(const std::filesystem::path& config_dir, Offload offload = {});
  AuthState(const std::filesystem::path& config_dir, std::string base_url, ServiceClient client);

  const std::string& base_url() const { return base_url_; }
  const std::filesystem::path& auth_path() const { return auth_path_; }
  const std::filesystem::path& tokens_path() const { return tokens_path_; }
  const ServiceClient& client() const { return client_; }

  std::optional<std::string> pending_device_code() const;
  void set_pending_device_code(std::optional<std::string> code);

  ProfileCache profile() const;
  void set_profile(ProfileCache profile);

  WebSessionGuards& web_session() { return web_session_; }

  // The list caches of the same directory: they belong to the account signed in, so a sign-out
  // removes them. The sync state works on this same object.
  const std::shared_ptr<SyncCaches>& synced_caches() const { return synced_; }

  // A fresh snapshot (auth_status).
  AuthStatus status() const;

 private:
  std::string base_url_;
  std::filesystem::path auth_path_;
  std::filesystem::path tokens_path_;
  ServiceClient client_;
  mutable std::mutex pending_mutex_;
  std::optional<std::string> pending_device_code_;
  mutable std::mutex profile_mutex_;
  ProfileCache profile_;
  WebSessionGuards web_session_;
  std::shared_ptr<SyncCaches> synced_;
};

}  // namespace quillor::auth
