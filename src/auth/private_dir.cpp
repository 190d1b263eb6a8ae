/*
 * Builds a path from the top down by recursing to the nearest existing ancestor.
 */
#include "auth/private_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace quillor::auth {

Result<void> create_private_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok();
  // The root is its own parent; the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  // EEXIST covers another caller creating it after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(std::string(std::strerror(errno)));
  return Ok();
}

}  // namespace quillor::auth
