#include "host/plugins/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace quillor::host {

std::string quote_exec_argument(const std::string& argument) {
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
  for (char c : exec) {
    if (c == '\\') value += "\\\\";
    else if (c == '\n') value += "\\n";
    else if (c == '\t') value += "\\t";
    else value += c;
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

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(fmt::format("the program's path cannot be read: {}", ec.message()));
  return path;
}

Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text,
                                   unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Err(fmt::format("creating {}: {}", path.parent_path().string(), ec.message()));
  std::string temp = path.string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Err(fmt::format("writing {}: {}", path.string(), std::strerror(errno)));
  bool ok = ::fchmod(fd, static_cast<mode_t>(mode)) == 0;
  std::size_t written = 0;
  while (ok && written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = ok ? errno : saved;
    ::unlink(temp.c_str());
    return Err(fmt::format("writing {}: {}", path.string(), std::strerror(err)));
  }
  return Ok();
}

}  // namespace quillor::host
