#include "auth/auth_status.hpp"

#include "auth/tokens.hpp"

namespace quillor::auth {

OrderedJson AuthStatus::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["loggedIn"] = logged_in;
  o["email"] = email;
  return o;
}

AuthState::AuthState(const std::filesystem::path& config_dir)
    : tokens_path_(config_dir / "tokens.json"), auth_path_(config_dir / "auth.json") {
  const auto profile = read_json_object(auth_path_);
  if (auto it = profile.find("email"); it != profile.end() && it->is_string()) {
    cached_email_ = it->get<std::string>();
  }
}

AuthStatus AuthState::status() const {
  AuthStatus s;
  s.logged_in = read_access_token(tokens_path_).has_value();
  std::lock_guard lock(profile_mutex_);
  s.email = cached_email_;
  return s;
}

}  // namespace quillor::auth
