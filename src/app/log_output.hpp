#pragma once

#include <functional>
#include <string_view>

#include "runtime/log.hpp"

namespace quillor {

// The log-filter environment variable: comma-separated directives ("debug",
// "warn,quillor_dictate_desktop::core=debug").
inline constexpr const char* kLogFilterVariable = "QUILLOR_LOG";

// The log output as the environment asks for it: NO_COLOR and the filter variable.
log::OutputOptions log_options_from_env();

// Installs the process-wide log output on standard output and routes GLib's log records (the
// general logging facade of GTK, WebKitGTK, GIO and AppIndicator) into it under the same filter,
// the record's log domain as its target.
Result<void> install_log_output();
// Same, writing whole lines to `write` (tests).
Result<void> install_log_output_to(log::OutputOptions options,
                                   std::function<void(std::string_view)> write);

}  // namespace quillor
