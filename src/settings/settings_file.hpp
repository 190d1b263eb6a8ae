#pragma once

#include <filesystem>

#include "runtime/result.hpp"
#include "settings/settings.hpp"

namespace quillor {

// The normalised settings for the start of the process; never fails. A missing file gives the
// defaults silently. A file that cannot be read or is refused gives the defaults too, with one
// warning naming the cause. A refused file is copied to settings.json.invalid, and a file that
// cannot be read is moved there, so that the next save cannot lose what the user had; when that
// name is taken, the next free one of settings.json.invalid.1, .2, ... is used. A refused text
// that one of these already holds is not copied again.
Settings load_settings(const std::filesystem::path& path);

// Writes the file form atomically: a temporary file in the same directory, flushed to disk, then
// renamed over the old file, so a crash leaves either the old or the new text, never half of one.
// The directory is made private (0700) and the file created 0600. Concurrent saves are serialised.
Result<void> save_settings(const std::filesystem::path& path, const Settings& settings);

}  // namespace quillor
