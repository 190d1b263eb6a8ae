#pragma once
// Creates a directory and its missing ancestors with mode 0700 (the configuration directory
// holds tokens). Existing directories are left as they are. Thread-safe.

#include <filesystem>

#include "runtime/result.hpp"

namespace quillor::auth {

Result<void> create_private_directories(const std::filesystem::path& dir);

}  // namespace quillor::auth
