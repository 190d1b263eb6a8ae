#pragma once

#include <string>

#include "runtime/result.hpp"

namespace quillor::bridge {

// Opens an http(s) URL in the user's default handler through GIO (never a shell). Fails with
// "only http(s) URLs can be opened" for anything else, or with the system's error text.
Result<void> open_external(const std::string& url);

}  // namespace quillor::bridge
