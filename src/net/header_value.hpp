#pragma once
// Header values checked before a request is built: a value holding CR, LF or another control
// character could split the request, so it never reaches the HTTP library.

#include <string>
#include <string_view>
#include <utility>

#include "runtime/result.hpp"

namespace quillor::net {

inline constexpr const char* kNoValidHeaderValue = "no valid header value";

// Ok when `value` holds no control character other than tab (U+0000-U+001F, U+007F); else "no
// valid header value". The value itself is never part of the error.
Result<void> check_header_value(std::string_view value);

// ("Authorization", "Bearer " + token), or "no valid header value". An empty token gives
// "Bearer " with nothing after it.
Result<std::pair<std::string, std::string>> bearer_header(std::string_view token);

}  // namespace quillor::net
