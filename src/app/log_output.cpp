#include "app/log_output.hpp"

#include <glib.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace quillor {

namespace {

// Records without a log domain come from GLib's own default domain.
constexpr std::string_view kDefaultGlibTarget = "glib";

log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::info;
  return log::Level::debug;
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_glib_record(GLogLevelFlags flags, const GLogField* fields, gsize n_fields,
                                   gpointer) {
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key(fields[i].key);
    if (key == "GLIB_DOMAIN") {
      domain = field_text(fields[i]);
    } else if (key == "MESSAGE") {
      message = field_text(fields[i]);
    }
  }
  const std::string_view target = domain.empty() ? kDefaultGlibTarget : domain;
  const log::Level level = level_of(flags);
  if (log::enabled(level, target)) log::write(level, target, message);
  // Handled whether shown or filtered: nothing else may print GLib's own format.
  return G_LOG_WRITER_HANDLED;
}

// GLib accepts one writer per process and aborts on a second: every output installed later
// (tests install several) reaches the same writer, which forwards to whatever output is current.
void install_glib_writer() {
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_glib_record, nullptr, nullptr); });
}

}  // namespace

log::OutputOptions log_options_from_env() {
  log::OutputOptions options;
  options.colours = log::colours_from_env(std::getenv("NO_COLOR"));
  options.filter = log::Filter::from_env_value(std::getenv(kLogFilterVariable));
  return options;
}

Result<void> install_log_output_to(log::OutputOptions options,
                                   std::function<void(std::string_view)> write) {
  auto installed = write ? log::install_output_to(std::move(options), std::move(write))
                         : log::install_output(std::move(options));
  if (!installed) return installed;
  install_glib_writer();
  return Ok();
}

Result<void> install_log_output() {
  return install_log_output_to(log_options_from_env(), {});
}

}  // namespace quillor
