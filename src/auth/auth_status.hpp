#pragma once
// Whether the desktop is signed in and as whom: the token file at the moment of asking, and the
// profile cached from auth.json when the state was built.
//
// Thread-safe: status() reads tokens.json on the calling thread and copies the cached profile
// under its mutex.

#include <filesystem>
#include <mutex>
#include <string>

#include "runtime/json.hpp"

namespace quillor::auth {

struct AuthStatus {
  bool logged_in = false;
  std::string email;
  // {"loggedIn":…,"email":…}
  OrderedJson to_json() const;
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};

// The account state of the configuration directory: paths of tokens.json and auth.json and the
// cached profile (auth.json's "email"; missing or invalid file: empty).
class AuthState {
 public:
  explicit AuthState(const std::filesystem::path& config_dir);
  AuthStatus status() const;
  const std::filesystem::path& tokens_path() const { return tokens_path_; }

 private:
  std::filesystem::path tokens_path_;
  std::filesystem::path auth_path_;
  mutable std::mutex profile_mutex_;
  std::string cached_email_;
};

}  // namespace quillor::auth
