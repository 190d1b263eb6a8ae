#pragma once

#include <filesystem>

#include "runtime/result.hpp"

namespace quillor {

struct ConfigDirEnv {
  const char* xdg_config_home = nullptr;  // XDG_CONFIG_HOME
  const char* home = nullptr;             // HOME
  const char* passwd_home = nullptr;      // the user database's home of the current uid
};

// The environment of this process, read at the call.
ConfigDirEnv current_config_dir_env();

// The application configuration directory: $XDG_CONFIG_HOME/<id> when that is an absolute path,
// else the home directory (HOME when set and not empty, else the user database's entry) joined
// with ".config/<id>". Fails with "no platform config directory" when no home is found. It neither
// creates nor checks the directory. Thread-safe.
Result<std::filesystem::path> app_config_dir();
Result<std::filesystem::path> app_config_dir_for(const ConfigDirEnv& env);

}  // namespace quillor
