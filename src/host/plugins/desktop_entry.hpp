#pragma once
// Desktop Entry files: the Exec key's quoting, and writing an entry atomically.

#include <filesystem>
#include <string>
#include <string_view>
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

// Writes an entry (0644) with the runtime's atomic writer, creating its folder when missing.
Result<void> write_desktop_entry(const std::filesystem::path& path, std::string_view text);

}  // namespace quillor::host
