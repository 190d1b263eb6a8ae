#include "settings/settings_file.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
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
  auto kept_name = path;
  kept_name += ".invalid";
  auto bytes = read_file(path);
  if (!bytes) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      // A file that is there but cannot be read would be replaced by the next save: move it out
      // of the way first, so that whatever it holds is still there for the user.
      auto kept = move_aside(path, kept_name);
      if (kept) {
        log::warn(kTarget, "failed reading {}: {}; kept as {}, using default settings",
                  path.string(), bytes.error().message(), kept->string());
      } else {
        log::warn(kTarget, "failed reading {}: {}; using default settings; could not keep it: {}",
                  path.string(), bytes.error().message(), kept.error().chain());
      }
    }
    settings = defaults_from_empty_object();
  } else if (auto parsed = parse_settings_file(*bytes); parsed) {
    settings = std::move(parsed).value();
  } else {
    // Keep the refused file aside so the next save cannot silently lose the user's settings; an
    // earlier kept file stays as it is. A file refused at every start is kept once, not once
    // per start.
    auto earlier = find_numbered_copy(kept_name, *bytes);
    auto copy =
        earlier ? Result<std::filesystem::path>(*earlier) : write_new_file(kept_name, *bytes, 0600);
    if (copy) {
      log::warn(kTarget, "settings file {} refused ({}); kept as {}, using default settings",
                path.string(), parsed.error().message(), copy->string());
    } else {
      log::warn(kTarget, "settings file {} refused ({}); could not keep a copy: {}", path.string(),
                parsed.error().message(), copy.error().chain());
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
    // The configuration directory holds tokens too: private to the user from the start.
    if (auto dir = make_private_directory(path.parent_path()); !dir) {
      return Err(
          std::move(dir).error().context("creating config dir " + path.parent_path().string()));
    }
  }
  return write_file_atomically(path, settings_to_file_text(settings), 0600);
}

}  // namespace quillor
