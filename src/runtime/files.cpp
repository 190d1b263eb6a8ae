#include "runtime/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace quillor {
namespace {

// The system's text with its number, as "No space left on device (os error 28)".
Error system_error(int err) {
  return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

// Closes the descriptor and removes the temporary file unless committed.
struct TempFile {
  int fd = -1;
  std::string path;
  bool committed = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!committed && !path.empty()) ::unlink(path.c_str());
  }
};

std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// Makes a rename or link in `dir` durable.
void sync_directory(const std::filesystem::path& dir) {
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// A temporary file beside `path` holding `bytes`, created with `mode` and flushed to disk.
Result<void> write_temporary(TempFile& tmp, const std::filesystem::path& path,
                             std::string_view bytes, unsigned mode) {
  std::string templ =
      (directory_of(path) / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file 0600, never wider than any mode asked for; fchmod then sets the
  // exact mode whatever the process umask is.
  tmp.fd = ::mkostemp(templ.data(), O_CLOEXEC);
  if (tmp.fd < 0) return Err(system_error(errno));
  tmp.path = templ;
  if (::fchmod(tmp.fd, static_cast<mode_t>(mode)) != 0) return Err(system_error(errno));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(tmp.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(system_error(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd) != 0) return Err(system_error(errno));
  const int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0) return Err(system_error(errno));
  return Ok();
}

// `base`, then `base.1`, `base.2`, ...
std::filesystem::path numbered(const std::filesystem::path& base, unsigned n) {
  if (n == 0) return base;
  auto out = base;
  out += "." + std::to_string(n);
  return out;
}

// Enough for every refused file a user could ever produce, and still a bound.
constexpr unsigned kMaxNumberedNames = 10000;

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   unsigned mode) {
  const std::string context = "writing " + path.string();
  TempFile tmp;
  if (auto written = write_temporary(tmp, path, bytes, mode); !written) {
    return Err(std::move(written).error().context(context));
  }
  if (::rename(tmp.path.c_str(), path.c_str()) != 0)
    return Err(system_error(errno).context(context));
  tmp.committed = true;
  sync_directory(directory_of(path));
  return Ok();
}

Result<std::filesystem::path> write_new_file(const std::filesystem::path& base,
                                             std::string_view bytes, unsigned mode) {
  const std::string context = "writing " + base.string();
  TempFile tmp;
  if (auto written = write_temporary(tmp, base, bytes, mode); !written) {
    return Err(std::move(written).error().context(context));
  }
  for (unsigned n = 0; n < kMaxNumberedNames; ++n) {
    const auto name = numbered(base, n);
    // link() fails with EEXIST instead of replacing, which rename() would do.
    if (::link(tmp.path.c_str(), name.c_str()) == 0) {
      sync_directory(directory_of(base));
      return name;  // the temporary name goes with `tmp`
    }
    if (errno != EEXIST) return Err(system_error(errno).context(context));
  }
  return Err(Error("no free name").context(context));
}

std::optional<std::filesystem::path> find_numbered_copy(const std::filesystem::path& base,
                                                        std::string_view bytes) {
  for (unsigned n = 0; n < kMaxNumberedNames; ++n) {
    const auto name = numbered(base, n);
    struct stat st {};
    // Taken the way link() sees it (a dangling link too); a free name ends the names in use.
    if (::lstat(name.c_str(), &st) != 0) return std::nullopt;
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) != bytes.size())
      continue;
    if (auto held = read_file(name); held && *held == bytes) return name;
  }
  return std::nullopt;
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& file,
                                         const std::filesystem::path& base) {
  const std::string context = "moving " + file.string() + " aside";
  for (unsigned n = 0; n < kMaxNumberedNames; ++n) {
    const auto name = numbered(base, n);
    int rc = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace flag: a new link never replaces either.
    if (rc != 0 && errno == EINVAL && ::link(file.c_str(), name.c_str()) == 0) {
      rc = ::unlink(file.c_str());
    }
    if (rc == 0) {
      sync_directory(directory_of(base));
      return name;
    }
    if (errno != EEXIST) return Err(system_error(errno).context(context));
  }
  return Err(Error("no free name").context(context));
}

Result<void> make_private_directory(const std::filesystem::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Err(Error(ec.message()));
  }
  // Created with its final mode: there is never a moment at which others may enter it.
  if (::mkdir(dir.c_str(), 0700) == 0) return Ok();
  if (errno != EEXIST) return Err(system_error(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Err(system_error(errno));
  if (!S_ISDIR(st.st_mode)) return Err(system_error(ENOTDIR));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return Err(system_error(errno));
  }
  return Ok();
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(system_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Err(system_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quillor
