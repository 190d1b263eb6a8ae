#pragma once
// The account's token file. Tokens are never logged; these functions log nothing at all.
//
// Thread contract: plain file reads and writes on the calling thread; no lock (each call sees the
// file's content of that moment; the one writer, a sign-in, stores its tokens one after the other
// under the caches' account lock).

#include <filesystem>
#include <optional>
#include <string>

#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::auth {

// The JSON object stored in a file. A missing or unreadable file, text that is not UTF-8, a parse
// error, a value that is not an object or trailing text give an empty object. A key that occurs
// more than once keeps its last value.
OrderedJson read_json_object(const std::filesystem::path& path);

// The member "accessToken" of tokens.json when it is a JSON string (an empty string counts as a
// token), else none. The desktop counts as signed in exactly when this gives a value.
std::optional<std::string> read_access_token(const std::filesystem::path& tokens_path);

inline constexpr const char* kTokenWriteFailed = "writing token fallback file";

// Sets the string member `key` of tokens.json (replacing a value of any type; every other member
// stays; an unreadable file or one that is not an object starts from an empty object) and
// replaces the file atomically as compact JSON with sorted keys, created 0600 from the start. The
// directory is created (0700) when missing. Errors: kTokenWriteFailed over the system error.
Result<void> store_token(const std::filesystem::path& tokens_path, std::string_view key,
                         std::string_view value);

}  // namespace quillor::auth
