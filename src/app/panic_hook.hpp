#pragma once

#include <string>

#include "runtime/panic.hpp"

namespace quillor {

inline constexpr const char* kRootTarget = "quillor_dictate_desktop";

// "panicked at file:line:column", then ":\n" and the message when the payload is text.
std::string describe_panic(const PanicInfo& info);

// Logs "PANIC at file:line: {description}" at error level (when the filter lets it through) and
// writes the same line to standard error regardless of the filter. Returns; ends nothing.
void panic_hook(const PanicInfo& info);

// Installs panic_hook as the process-wide hook and as the terminate handler.
void install_panic_hook();

}  // namespace quillor
