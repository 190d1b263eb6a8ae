#include "journal/record_reader.hpp"

#include <fmt/format.h>

#include "journal/log_text.hpp"

namespace quillor::journal {
namespace {

// Pointers hold keys of the text itself and reach the log, so they are escaped.
std::string where(const std::string& pointer) {
  return pointer.empty() ? "/" : escaped_for_log(pointer);
}

std::string escape_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

}  // namespace

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return Err(std::move(parsed).error());
  JsonDocument doc;
  doc.parsed_ = std::move(*parsed);
  doc.repeated_.insert(doc.parsed_.duplicate_keys.begin(), doc.parsed_.duplicate_keys.end());
  return doc;
}

std::string child_pointer(std::string_view parent, std::string_view token) {
  return std::string(parent) + "/" + escape_token(token);
}

std::string child_pointer(std::string_view parent, std::size_t index) {
  return std::string(parent) + "/" + std::to_string(index);
}

Error invalid_type(const OrderedJson& found, std::string_view expected,
                   const std::string& pointer) {
  return Error(fmt::format("invalid type: {}, expected {} at {}", json_type_name(found), expected,
                           where(pointer)));
}

Result<std::vector<const OrderedJson*>> record_members(const JsonDocument& doc,
                                                       const OrderedJson& value,
                                                       const std::string& pointer,
                                                       std::string_view record_name,
                                                       std::span<const MemberSpec> members) {
  std::vector<const OrderedJson*> found(members.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string key(members[i].key);
      const auto member_pointer = child_pointer(pointer, key);
      if (doc.repeated(member_pointer))
        return Err(fmt::format("duplicate field `{}` at {}", key, where(member_pointer)));
      if (auto it = value.find(key); it != value.end()) found[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() > members.size()) {
      return Err(fmt::format("invalid length {}, expected {} with {} elements at {}", value.size(),
                             record_name, members.size(), where(pointer)));
    }
    for (std::size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
  } else {
    return Err(invalid_type(value, record_name, pointer));
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].required && found[i] == nullptr) {
      return Err(fmt::format("missing field `{}` in {} at {}", members[i].key, record_name,
                             where(pointer)));
    }
  }
  return found;
}

Result<std::string> read_string(const OrderedJson* value, const std::string& pointer) {
  if (value == nullptr) return std::string();
  if (!value->is_string()) return Err(invalid_type(*value, "a string", pointer));
  return value->get<std::string>();
}

Result<std::vector<std::string>> read_string_list(const OrderedJson* value,
                                                  const std::string& pointer) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (!value->is_array()) return Err(invalid_type(*value, "a sequence", pointer));
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    auto item = read_string(&(*value)[i], child_pointer(pointer, i));
    if (!item) return Err(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> read_string_list_map(
    const OrderedJson* value, const std::string& pointer) {
  std::map<std::string, std::vector<std::string>> out;
  if (value == nullptr) return out;
  if (!value->is_object()) return Err(invalid_type(*value, "a map", pointer));
  // The parsed object already holds the last value of a repeated key.
  for (const auto& [key, list] : value->items()) {
    auto read = read_string_list(&list, child_pointer(pointer, key));
    if (!read) return Err(std::move(read).error());
    out[key] = std::move(*read);
  }
  return out;
}

Result<std::optional<std::uint64_t>> read_optional_u64(const OrderedJson* value,
                                                       const std::string& pointer) {
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  auto number = json_integer<std::uint64_t>(*value);
  if (!number) return Err(invalid_type(*value, "an unsigned 64-bit integer", pointer));
  return std::optional<std::uint64_t>(*number);
}

}  // namespace quillor::journal
