#pragma once
// Reading the account's token file. Tokens are never logged; the readers log nothing at all.
//
// Thread contract: plain file reads on the calling thread; no lock (each call sees the file's
// content of that moment).

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/json.hpp"

namespace quillor::auth {

// The JSON object stored in a file. A missing or unreadable file, text that is not UTF-8, a parse
// error, a value that is not an object or trailing text give an empty object. A key that occurs
// more than once keeps its last value.
OrderedJson read_json_object(const std::filesystem::path& path);

// The member "accessToken" of tokens.json when it is a JSON string (an empty string counts as a
// token), else none. The desktop counts as signed in exactly when this gives a value.
std::optional<std::string> read_access_token(const std::filesystem::path& tokens_path);

}  // namespace quillor::auth
