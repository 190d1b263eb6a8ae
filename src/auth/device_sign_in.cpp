#include "auth/device_sign_in.hpp"

#include <fmt/format.h>

#include "auth/jwt_claims.hpp"
#include "auth/local_auth.hpp"
#include "auth/response_record.hpp"
#include "auth/tokens.hpp"
#include "runtime/json.hpp"

#ifndef QUILLOR_PLATFORM
#error "QUILLOR_PLATFORM is a build setting"
#endif

namespace quillor::auth {
namespace {

Error status_error(long status) {
  return Error(fmt::format("the account service answered status {}", status));
}

// A JSON string literal; the text came through a strict JSON reader, so it is UTF-8.
std::string json_literal(std::string_view text) {
  try {
    return Json(std::string(text)).dump();
  } catch (const Json::exception&) {
    return "\"\"";
  }
}

}  // namespace

// Every member is read before the record is filled, so the first bad one ends the parse with its
// own error. An absent or null expiresIn or interval stays nullopt.
Result<DeviceStartResponse> parse_device_start_response(std::string_view body) {
  auto reader = RecordReader::parse(body, "struct DeviceStartResponse");
  if (!reader) return Err(std::move(reader).error());
  DeviceStartResponse out;
  auto device_code = reader->required_string("deviceCode");
  if (!device_code) return Err(std::move(device_code).error());
  auto user_code = reader->required_string("userCode");
  if (!user_code) return Err(std::move(user_code).error());
  auto uri = reader->required_string("verificationUri");
  if (!uri) return Err(std::move(uri).error());
  auto expires = reader->optional_unsigned("expiresIn");
  if (!expires) return Err(std::move(expires).error());
  auto interval = reader->optional_unsigned("interval");
  if (!interval) return Err(std::move(interval).error());
  out.device_code = std::move(*device_code);
  out.user_code = std::move(*user_code);
  out.verification_uri = std::move(*uri);
  out.expires_in = *expires;
  out.interval = *interval;
  return out;
}

// Checks only the shape. The tokens are optional so that {"status":"pending"} parses; poll_device
// judges the status text and demands an access token when it is "ok".
Result<DevicePollResponse> parse_device_poll_response(std::string_view body) {
  auto reader = RecordReader::parse(body, "struct DevicePollResponse");
  if (!reader) return Err(std::move(reader).error());
  auto status = reader->required_string("status");
  if (!status) return Err(std::move(status).error());
  auto access = reader->optional_string("accessToken");
  if (!access) return Err(std::move(access).error());
  auto refresh = reader->optional_string("refreshToken");
  if (!refresh) return Err(std::move(refresh).error());
  return DevicePollResponse{std::move(*status), std::move(*access), std::move(*refresh)};
}

std::string_view poll_outcome_text(PollOutcome outcome) {
  switch (outcome) {
    case PollOutcome::Pending:
      return "pending";
    case PollOutcome::Ok:
      return "ok";
    case PollOutcome::Expired:
      return "expired";
  }
  // Reached only by a value outside the enum.
  return "expired";
}

std::string device_start_body() {
  OrderedJson body = OrderedJson::object();
  body["platform"] = QUILLOR_PLATFORM;
  return body.dump();
}

Task<Result<DeviceStartResponse>> start_device(AuthState& state) {
  const net::HttpRequest request = json_post(device_start_body());
  auto answer = co_await state.client().send(state.base_url(), "/v1/device/start", request);
  if (!answer) co_return Err(std::move(answer).error());
  // The status is tested before the body, so a 503 with an unreadable body is reported as a failed
  // start, not as an invalid response.
  if (answer->status >= 400 && answer->status <= 599)
    co_return Err(status_error(answer->status).context("device/start failed"));
  if (answer->body_error)
    co_return Err(Error(*answer->body_error).context("invalid device/start response"));
  auto parsed = parse_device_start_response(answer->body);
  if (!parsed) co_return Err(std::move(parsed).error().context("invalid device/start response"));
  // The code must be handed over before the next line moves the record out. A start that failed
  // above leaves an earlier pending code untouched.
  state.set_pending_device_code(parsed->device_code);
  co_return std::move(*parsed);
}

Task<Result<PollOutcome>> poll_device(AuthState& state) {
  const auto code = state.pending_device_code();
  if (!code) co_return PollOutcome::Expired;
  OrderedJson body = OrderedJson::object();
  body["deviceCode"] = *code;
  std::string text;
  try {
    text = body.dump();
  } catch (const OrderedJson::exception&) {
    co_return Err("invalid poll request");
  }
  const net::HttpRequest request = json_post(std::move(text));
  auto answer = co_await state.client().send(state.base_url(), "/v1/device/poll", request);
  if (!answer) co_return Err(std::move(answer).error());
  if (answer->status < 200 || answer->status > 299) {
    state.set_pending_device_code(std::nullopt);
    co_return PollOutcome::Expired;
  }
  if (answer->body_error)
    co_return Err(Error(*answer->body_error).context("invalid poll response"));
  auto parsed = parse_device_poll_response(answer->body);
  if (!parsed) co_return Err(std::move(parsed).error().context("invalid poll response"));
  if (parsed->status == "pending") co_return PollOutcome::Pending;
  if (parsed->status != "ok") {
    state.set_pending_device_code(std::nullopt);
    co_return PollOutcome::Expired;
  }
  if (!parsed->access_token) co_return Err("poll ok without accessToken");
  // Under the account lock: a sign-out for a revoked token checks and removes with no new token
  // stored in between, so it never removes this one.
  Result<void> stored;
  state.synced_caches()->with_account_lock([&] {
    stored = store_token(state.tokens_path(), "accessToken", *parsed->access_token);
    if (stored && parsed->refresh_token)
      (void)store_token(state.tokens_path(), "refreshToken", *parsed->refresh_token);
  });
  if (!stored) co_return Err(std::move(stored).error().context("storing access token"));
  state.set_pending_device_code(std::nullopt);
  ProfileCache profile = state.profile();
  const std::string email = claim_string(decode_jwt_claims(*parsed->access_token), "email");
  if (!email.empty()) profile.email = email;
  save_profile_cache(state, profile);
  co_return PollOutcome::Ok;
}

// Reads the token from the file that clear_local_auth deletes, so it has to run first.
Task<void> request_logout(AuthState& state) {
  const auto token = read_access_token(state.tokens_path());
  if (!token) co_return;
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  auto signed_request = authorized(std::move(request), *token);
  if (!signed_request) co_return;
  // The answer and any failure are of no consequence: the local sign-out follows regardless.
  (void)co_await state.client().send(state.base_url(), "/v1/session/logout", *signed_request);
}

// json_literal supplies the quotes and escapes: the code A"B becomes __activate("A\"B"), so the
// text cannot end its string early. The && chain makes no call on a page without
// window.quillorDesktop.
std::string activation_script(std::string_view user_code, std::string_view app_origin) {
  return fmt::format(
      "window.location.origin === {} && window.quillorDesktop && "
      "window.quillorDesktop.__activate({});",
      json_literal(app_origin), json_literal(user_code));
}

}  // namespace quillor::auth
