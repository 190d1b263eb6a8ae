#include "auth/tokens.hpp"

#include "runtime/files.hpp"

namespace quillor::auth {

OrderedJson read_json_object(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return OrderedJson::object();
  // The strict parser refuses bytes that are not UTF-8, trailing text and excessive nesting; its
  // error texts never quote the input, but nothing of them is logged here anyway.
  auto parsed = parse_json_strict(*text);
  if (!parsed || !parsed->value.is_object()) return OrderedJson::object();
  return std::move(parsed->value);
}

std::optional<std::string> read_access_token(const std::filesystem::path& tokens_path) {
  const auto tokens = read_json_object(tokens_path);
  auto it = tokens.find("accessToken");
  if (it == tokens.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quillor::auth
