#pragma once
// Whether the desktop is signed in and as whom: the token file at the moment of asking, and the
// cached profile. The two readings are independent.
//
// Thread-safe: reads tokens.json on the calling thread and copies the profile under its mutex.

#include "auth/auth_state.hpp"
#include "runtime/json.hpp"

namespace quillor::auth {

// A fresh snapshot: tokens.json read now, the profile copied under its mutex.
AuthStatus auth_status(const AuthState& state);

}  // namespace quillor::auth
