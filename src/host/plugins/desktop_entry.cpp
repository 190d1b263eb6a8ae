/*
 * Builds the Exec text of desktop entries, finds the path of a process's executable and writes
 * entries to disk. Quoting works in two layers, first for the Exec syntax and then for the string
 * value that holds it, and exec_line joins the results with spaces.
 */
#include "host/plugins/desktop_entry.hpp"

#include <fmt/format.h>

#include "runtime/files.hpp"

namespace quillor::host {

std::string quote_exec_argument(const std::string& argument) {
  // A percent sign is not in this set, so "50%" becomes "50%%" without quotes. An empty argument
  // does get quotes, since it would otherwise vanish from the line.
  static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
  bool needs_quotes = argument.empty();
  for (char c : argument) needs_quotes = needs_quotes || reserved.find(c) != std::string::npos;
  std::string exec;
  if (needs_quotes) exec += '"';
  for (char c : argument) {
    if (c == '%') {
      exec += "%%";
      continue;
    }
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    exec += c;
  }
  if (needs_quotes) exec += '"';
  // The Exec value is a string value: its own escapes come on top.
  std::string value;
  // This must run after the quoting, because it also doubles the backslashes added there: a$b
  // becomes "a\$b" with quotes, and then "a\\$b" in the file.
  for (char c : exec) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else if (c == '\t')
      value += "\\t";
    else
      value += c;
  }
  return value;
}

std::string exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += quote_exec_argument(a);
  }
  return line;
}

Result<std::filesystem::path> executable_of_process(int pid) {
  const std::string link =
      pid == 0 ? std::string("/proc/self/exe") : fmt::format("/proc/{}/exe", pid);
  std::error_code ec;
  auto path = std::filesystem::read_symlink(link, ec);
  // Reading another process's link can fail, for instance when it has ended or belongs to another
  // user.
  if (ec) return Err(fmt::format("the program's path cannot be read: {}", ec.message()));
  constexpr std::string_view kReplaced = " (deleted)";
  std::string text = path.string();
  if (text.ends_with(kReplaced)) {
    text.resize(text.size() - kReplaced.size());
    return std::filesystem::path(text);
  }
  return path;
}

Result<std::filesystem::path> current_executable() {
  return executable_of_process(0);
}

Result<void> write_desktop_entry(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Err(fmt::format("creating {}: {}", path.parent_path().string(), ec.message()));
  return write_file_atomically(path, text, 0644);
}

}  // namespace quillor::host
