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

// The path the running program was started from. Once an update has replaced that file, the
// kernel names the old image "<path> (deleted)"; the path itself (now the installed file) is
// what is returned, so a restart or a desktop entry runs the new program.
Result<std::filesystem::path> current_executable();
// The same for another process (0: this one).
Result<std::filesystem::path> executable_of_process(int pid);

// Writes an entry (0644) with the runtime's atomic writer, creating its folder when missing.
Result<void> write_desktop_entry(const std::filesystem::path& path, std::string_view text);

}  // namespace quillor::host
