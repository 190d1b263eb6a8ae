#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor {

// Replaces `path` with `bytes` atomically: a temporary file in the same directory, created with
// `mode` (tokens, caches and settings: 0600), written and flushed to disk, then renamed over the
// old file (and the directory flushed). A crash leaves the old text or the new one, never half of
// either. Errors: "writing {path}" with the system error as cause.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned mode = 0644);

// Writes `bytes` as atomically as above under the first free name of `base`, `base.1`,
// `base.2`, ...: a file already there is never replaced. Returns the name used.
Result<std::filesystem::path> write_new_file(const std::filesystem::path& base,
                                             std::string_view bytes, unsigned mode);

// The first of the names write_new_file and move_aside give (`base`, `base.1`, ...) that is a
// file holding exactly `bytes`, looked for up to the first free name, where the next one would go.
std::optional<std::filesystem::path> find_numbered_copy(const std::filesystem::path& base,
                                                        std::string_view bytes);

// Moves `file` to the first free name of `base`, `base.1`, `base.2`, ..., never replacing one.
// Works for a file that cannot be read. Returns the name used.
Result<std::filesystem::path> move_aside(const std::filesystem::path& file,
                                         const std::filesystem::path& base);

// Makes sure `dir` exists as a directory only its owner can enter: created 0700 from the start
// (missing parents as usual), an existing one tightened to 0700. Errors carry the system error.
Result<void> make_private_directory(const std::filesystem::path& dir);

// The whole content of a file. Errors carry the system error text.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quillor
