#include "auth/local_auth.hpp"

#include "runtime/files.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace quillor::auth {
namespace {

constexpr const char* kTarget = "quillor_dictate_desktop::auth";

// The account's files and its synced caches go together, under the caches' account lock.
bool sign_out(AuthState& state, const std::optional<std::string>& only_for) {
  const bool signed_out = state.synced_caches()->sign_out(
      [&state] {
        std::error_code ec;
        std::filesystem::remove(state.tokens_path(), ec);
        std::filesystem::remove(state.auth_path(), ec);
        // Inside the lock (their mutexes are leaf locks), so a sign-in landing right after keeps
        // its pending code and profile.
        state.set_profile(ProfileCache{});
        state.set_pending_device_code(std::nullopt);
      },
      only_for);
  return signed_out;
}

}  // namespace

void save_profile_cache(AuthState& state, const ProfileCache& profile) {
  (void)make_private_directory(state.auth_path().parent_path());
  OrderedJson o = OrderedJson::object();
  o["email"] = profile.email;
  std::string text;
  try {
    text = o.dump(2);
  } catch (const OrderedJson::exception&) {
    text.clear();
  }
  Result<void> written = text.empty() ? Result<void>(Err("the email is not UTF-8"))
                                      : write_file_atomically(state.auth_path(), text, 0600);
  if (!written) {
    // The innermost message is the system's; the path is the configuration directory's own.
    log::warn(kTarget, "failed writing auth cache: {}", written.error().messages().back());
  }
  state.set_profile(profile);
}

void clear_local_auth(AuthState& state) {
  (void)sign_out(state, std::nullopt);
}

bool clear_revoked_auth(AuthState& state, const std::string& checked_token) {
  return sign_out(state, checked_token);
}

}  // namespace quillor::auth
