/*
 * Makes one authorized request and checks it in order: token, sending, status, body, JSON. Each
 * step returns at its first failure.
 */
#include "auth/profile_lookup.hpp"

#include "auth/tokens.hpp"

namespace quillor::auth {

Task<Result<Json>> get_profile(const AuthState& state) {
  const auto token = read_access_token(state.tokens_path());
  if (!token) co_return Err("not logged in");
  auto request = authorized(net::HttpRequest{}, *token);
  if (!request) co_return Err(std::move(request).error());
  auto answer = co_await state.client().send(state.base_url(), "/v1/profile", *request);
  if (!answer) co_return Err(std::move(answer).error());
  // Tested before the body, so a 401 gives this text whatever the body holds; body and parse
  // failures share the other one.
  if (answer->status >= 400 && answer->status <= 599) co_return Err("profile lookup failed");
  if (answer->body_error) co_return Err("invalid profile response");
  auto parsed = parse_json_strict(answer->body);
  if (!parsed) co_return Err("invalid profile response");
  // A general value: its objects keep their members in byte order of the keys.
  co_return Json(parsed->value);
}

}  // namespace quillor::auth
