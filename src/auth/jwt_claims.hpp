#pragma once
// The claims of a dotted access token: its second segment decoded as unpadded base64 (URL-safe
// alphabet, else the standard one) and parsed as a JSON object. Neither the signature nor any
// claim is checked: the desktop only reads the email it shows. Pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"

namespace quillor::auth {

// Strict unpadded base64: a padding character, a character outside the alphabet or non-zero
// spare bits in the last character make it fail.
enum class Base64Alphabet { UrlSafe, Standard };
std::optional<std::string> decode_base64_unpadded(std::string_view text, Base64Alphabet alphabet);

// None for a token without ".", a segment that decodes in neither alphabet, or bytes that are not
// one JSON object.
std::optional<OrderedJson> decode_jwt_claims(std::string_view token);

// The claim's value when it is a JSON string; else "".
std::string claim_string(const std::optional<OrderedJson>& claims, std::string_view key);

}  // namespace quillor::auth
