#pragma once
// UPDATE_READY: the version of an update installed during this run, waiting for a restart.

#include <optional>
#include <string>

namespace quillor::bridge {

// Thread-safe; empty until the first successful installation, then the latest version.
void set_update_ready(const std::string& version);
std::optional<std::string> update_ready();

}  // namespace quillor::bridge
