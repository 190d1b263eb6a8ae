#pragma once
// Desktop Entry files: the Exec key's quoting, and writing an entry atomically.

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace quillor::host {

// One Exec argument: quoted with double quotes when it holds a reserved character, with '"',
// '`', '$' and '\' escaped inside the quotes, '%' doubled; then escaped again as a string value
// ('\' written as "\\").
std::string quote_exec_argument(const std::string& argument);
std::string exec_line(const std::vector<std::string>& argv);

// The running program's own path (what /proc/self/exe names).
Result<std::filesystem::path> current_executable();

// Writes `text` to `path` through a temporary file in the same folder, flushed, then renamed.
Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text,
                                   unsigned mode = 0644);

}  // namespace quillor::host
