/*
 * Picks the configuration directory in two steps: one function collects the candidate homes, the
 * other chooses among them without reading the environment itself, so it can be called with
 * made-up values.
 */
#include "app/config_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_identity.hpp"

namespace quillor {
namespace {
// Backs `passwd_home`, which stays valid until the same thread collects again or ends.
thread_local std::string passwd_home_buffer;
}

ConfigDirEnv current_config_dir_env() {
  ConfigDirEnv env;
  env.xdg_config_home = std::getenv("XDG_CONFIG_HOME");
  env.home = std::getenv("HOME");
  passwd buf{};
  passwd* found = nullptr;
  std::vector<char> storage(16384);
  if (getpwuid_r(getuid(), &buf, storage.data(), storage.size(), &found) == 0 && found &&
      found->pw_dir) {
    // Copied because the entry's strings live in `storage`, which is freed on return.
    passwd_home_buffer = found->pw_dir;
    env.passwd_home = passwd_home_buffer.c_str();
  }
  return env;
}

Result<std::filesystem::path> app_config_dir_for(const ConfigDirEnv& env) {
  if (env.xdg_config_home && *env.xdg_config_home == '/') {
    return std::filesystem::path(env.xdg_config_home) / kAppIdentifier;
  }
  std::filesystem::path home;
  if (env.home && *env.home) {
    home = env.home;
  } else if (env.passwd_home && *env.passwd_home) {
    home = env.passwd_home;
  } else {
    return Err("no platform config directory");
  }
  return home / ".config" / kAppIdentifier;
}

Result<std::filesystem::path> app_config_dir() { return app_config_dir_for(current_config_dir_env()); }

}  // namespace quillor
