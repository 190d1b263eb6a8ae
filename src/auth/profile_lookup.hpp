#pragma once
// The body of the command get_profile: the account service's profile answer for the stored
// token, passed through unchanged. Changes nothing on the desktop; a refused token does not sign
// out. The page sees only the outermost error text; causes are neither answered nor logged.
//
// Thread contract: a task on the runtime; reads tokens.json before the request, holds no lock.

#include "auth/auth_state.hpp"
#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor::auth {

// Errors: "not logged in", kServiceUnreachable, "profile lookup failed" (400-599),
// "invalid profile response".
Task<Result<Json>> get_profile(const AuthState& state);

}  // namespace quillor::auth
