#include "settings/settings_file.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>

#include "runtime/files.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace quillor {
namespace {

constexpr std::string_view kTarget = "quillor_dictate_desktop::settings";

Settings defaults_from_empty_object() {
  auto empty = parse_settings_file("{}");
  if (!empty) panic("empty settings object must deserialize");
  return std::move(empty).value();
}

}  // namespace

Settings load_settings(const std::filesystem::path& path) {
  Settings settings;
  auto bytes = read_file(path);
  if (!bytes) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      log::warn(kTarget, "failed reading {}: {}; using default settings", path.string(),
                bytes.error().message());
    }
    settings = defaults_from_empty_object();
  } else if (auto parsed = parse_settings_file(*bytes); parsed) {
    settings = std::move(parsed).value();
  } else {
    // Keep the refused file aside so the next save cannot silently lose the user's settings.
    auto kept = path;
    kept += ".invalid";
    auto copy = write_file_atomically(kept, *bytes, 0600);
    if (copy) {
      log::warn(kTarget, "settings file {} refused ({}); kept as {}, using default settings",
                path.string(), parsed.error().message(), kept.string());
    } else {
      log::warn(kTarget, "settings file {} refused ({}); could not keep a copy: {}",
                path.string(), parsed.error().message(), copy.error().chain());
    }
    settings = defaults_from_empty_object();
  }
  normalize_settings(settings);
  return settings;
}

Result<void> save_settings(const std::filesystem::path& path, const Settings& settings) {
  // The settings command and the settings pull can save at the same moment.
  static std::mutex save_mutex;
  std::lock_guard lock(save_mutex);
  if (path.has_parent_path()) {
    std::error_code ec;
    const bool existed = std::filesystem::exists(path.parent_path(), ec);
    std::filesystem::create_directories(path.parent_path(), ec);
    // The configuration directory holds tokens too: keep it private to the user.
    if (!ec && !existed) {
      std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
    if (ec) {
      return Err(Error(ec.message()).context("creating config dir " + path.parent_path().string()));
    }
  }
  return write_file_atomically(path, settings_to_file_text(settings));
}

}  // namespace quillor
