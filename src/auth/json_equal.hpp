#pragma once
// Deep, exact equality of JSON values for the settings merge. The library's own == treats 1 and
// 1.0 as equal; here an integer never equals a floating-point number, so a pulled 1 replaces a
// local 1.0.

#include "runtime/json.hpp"

namespace quillor::auth {

bool json_equal(const Json& a, const Json& b);

}  // namespace quillor::auth
