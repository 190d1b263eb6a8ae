#include "auth/tokens.hpp"

#include "auth/private_dir.hpp"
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

Result<void> store_token(const std::filesystem::path& tokens_path, std::string_view key,
                         std::string_view value) {
  // A general value orders its keys by bytes, which is the file's order.
  Json tokens = Json(read_json_object(tokens_path));
  tokens[std::string(key)] = std::string(value);
  std::string text;
  try {
    text = tokens.dump();
  } catch (const Json::exception&) {
    return Err(Error("a token is not UTF-8").context(kTokenWriteFailed));
  }
  // A directory that cannot be made shows up as the write failure below.
  (void)create_private_directories(tokens_path.parent_path());
  if (auto written = write_file_atomically(tokens_path, text, 0600); !written)
    return Err(std::move(written).error().context(kTokenWriteFailed));
  return Ok();
}

}  // namespace quillor::auth
