/*
 * Builds the sign-in status from a fresh read of the token file and the cached profile's email,
 * and renders it as JSON.
 */
#include "auth/auth_status.hpp"

#include "auth/tokens.hpp"

namespace quillor::auth {

OrderedJson AuthStatus::to_json() const {
  OrderedJson o = OrderedJson::object();
  o["loggedIn"] = logged_in;
  o["email"] = email;
  return o;
}

AuthStatus auth_status(const AuthState& state) {
  AuthStatus s;
  s.logged_in = read_access_token(state.tokens_path()).has_value();
  s.email = state.profile().email;
  return s;
}

AuthStatus AuthState::status() const {
  return auth_status(*this);
}

}  // namespace quillor::auth
