#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor {

// Replaces `path` with `bytes` atomically: a temporary file in the same directory, written and
// flushed to disk, then renamed over the old file (and the directory flushed). A crash leaves the
// old text or the new one, never half of either. `mode` applies to the new file (tokens: 0600).
// Errors: "writing {path}" with the system error as cause.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned mode = 0644);

// The whole content of a file. Errors carry the system error text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillor
