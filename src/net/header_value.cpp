#include "net/header_value.hpp"

namespace quillor::net {

Result<void> check_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab is part of a field value's own alphabet; every other control character is not.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return Err(kNoValidHeaderValue);
  }
  return Ok();
}

Result<std::pair<std::string, std::string>> bearer_header(std::string_view token) {
  if (auto checked = check_header_value(token); !checked) return Err(std::move(checked).error());
  return std::pair<std::string, std::string>{"Authorization", "Bearer " + std::string(token)};
}

}  // namespace quillor::net
