#pragma once
// Writing and forgetting what the desktop keeps of the account besides the tokens: the cached
// profile (auth.json) and the pending device code.
//
// Thread contract: file work on the calling thread; the state's mutexes are held only to replace
// a value, never across the disk.

#include "auth/auth_state.hpp"

namespace quillor::auth {

// Replaces auth.json atomically (indented by two spaces, no final line break, created 0600) and
// then, whatever the write gave, the cached profile. A failed write is a warning
// "failed writing auth cache: {}".
void save_profile_cache(AuthState& state, const ProfileCache& profile);

// Deletes tokens.json and auth.json (missing files are no error), empties the cached profile and
// the pending device code. Emits nothing.
void clear_local_auth(AuthState& state);

}  // namespace quillor::auth
