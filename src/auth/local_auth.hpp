#pragma once
// Writing and forgetting what the desktop keeps of the account besides the tokens: the cached
// profile (auth.json) and the pending device code.
//
// Thread contract: file work on the calling thread; the state's own mutexes are held only to
// replace a value. A sign-out holds the caches' account lock across its removals.

#include <string>

#include "auth/auth_state.hpp"

namespace quillor::auth {

// Replaces auth.json atomically (indented by two spaces, no final line break, created 0600) and
// then, whatever the write gave, the cached profile. A failed write is a warning
// "failed writing auth cache: {}".
void save_profile_cache(AuthState& state, const ProfileCache& profile);

// Deletes tokens.json, auth.json and the synced caches of the account (snippets, word list and
// the settings copy; missing files are no error), empties the cached profile and the pending
// device code. No write for the old account lands after it. settings.json stays. Emits nothing.
void clear_local_auth(AuthState& state);

// The same, for a session found revoked: only while `checked_token` is still the one stored, so
// a newer sign-in (its token, profile and pending code) stays. Answers whether it signed out.
bool clear_revoked_auth(AuthState& state, const std::string& checked_token);

}  // namespace quillor::auth
