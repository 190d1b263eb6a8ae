#pragma once

#include <string_view>

namespace quillor::bridge {

// config/bridge.js as built into the program, with its "__QUILLOR_ORIGIN__" placeholder.
std::string_view bridge_script_text();

}  // namespace quillor::bridge
