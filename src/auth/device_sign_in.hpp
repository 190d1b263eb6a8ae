#pragma once
// The three account-service requests of a device sign-in: device start, device poll and logout,
// on the account client. Nothing here logs a token, a code or a body.
//
// Thread contract: tasks on the runtime; no lock is held across a request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor::auth {

inline constexpr std::chrono::seconds DEVICE_POLL_INTERVAL{2};
inline constexpr std::chrono::seconds DEVICE_CONFIRM_TIMEOUT{60};

struct DeviceStartResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::uint64_t> interval;
};

struct DevicePollResponse {
  std::string status;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
};

Result<DeviceStartResponse> parse_device_start_response(std::string_view body);
Result<DevicePollResponse> parse_device_poll_response(std::string_view body);

enum class PollOutcome { Pending, Ok, Expired };
std::string_view poll_outcome_text(PollOutcome outcome);

// {"platform":"<QUILLOR_PLATFORM>"}
std::string device_start_body();

// POST /v1/device/start; on success the device code replaces the pending one.
// Errors: kServiceUnreachable, "device/start failed" (400-599), "invalid device/start response".
Task<Result<DeviceStartResponse>> start_device(AuthState& state);

// One POST /v1/device/poll with the pending code (none pending: Expired without a request). "ok"
// stores the tokens and the profile email of the access token.
// Errors: kServiceUnreachable, "invalid poll response", "poll ok without accessToken",
// "storing access token"; none of them touches the pending code.
Task<Result<PollOutcome>> poll_device(AuthState& state);

// POST /v1/session/logout with the stored token; no token: no request. Never fails.
Task<void> request_logout(AuthState& state);

// The script that asks the page to confirm `user_code`. It first tests the page's own origin
// (which a page cannot change) against `app_origin`, so a page of another origin never receives
// the code even when it defines a desktop object of its own; both texts go in as JSON.
std::string activation_script(std::string_view user_code, std::string_view app_origin);

}  // namespace quillor::auth
