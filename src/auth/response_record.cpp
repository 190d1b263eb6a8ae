#include "auth/response_record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillor::auth {

Result<RecordReader> RecordReader::parse(std::string_view body, std::string record) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return Err(std::move(parsed).error());
  if (!parsed->value.is_object())
    return Err(fmt::format("invalid type: {}, expected {}", json_type_name(parsed->value), record));
  return RecordReader(std::move(*parsed), std::move(record));
}

Result<const OrderedJson*> RecordReader::member(std::string_view key) const {
  const std::string pointer = "/" + std::string(key);
  if (parsed_.duplicate_keys.contains(pointer))
    return Err(fmt::format("duplicate field `{}` in {}", key, record_));
  const auto it = parsed_.value.find(std::string(key));
  if (it == parsed_.value.end()) return static_cast<const OrderedJson*>(nullptr);
  return &*it;
}

Result<std::string> RecordReader::required_string(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err(std::move(m).error());
  // Only absence counts as missing. An explicit null falls through to the type error below, unlike
  // in the optional readers.
  if (*m == nullptr) return Err(fmt::format("missing field `{}` in {}", key, record_));
  if (!(*m)->is_string())
    return Err(fmt::format("invalid type for `{}` in {}: {}, expected a string", key, record_,
                           json_type_name(**m)));
  return (*m)->get<std::string>();
}

Result<std::optional<std::string>> RecordReader::optional_string(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err(std::move(m).error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::string>{};
  if (!(*m)->is_string())
    return Err(fmt::format("invalid type for `{}` in {}: {}, expected a string or null", key,
                           record_, json_type_name(**m)));
  return std::optional<std::string>((*m)->get<std::string>());
}

Result<std::optional<std::uint64_t>> RecordReader::optional_unsigned(std::string_view key) const {
  auto m = member(key);
  if (!m) return Err(std::move(m).error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<std::uint64_t>{};
  // A present value that json_integer cannot give as a 64-bit unsigned integer is an error, not
  // none.
  auto n = json_integer<std::uint64_t>(**m);
  if (!n)
    return Err(fmt::format("invalid type for `{}` in {}: {}, expected an unsigned integer or null",
                           key, record_, json_type_name(**m)));
  return std::optional<std::uint64_t>(*n);
}

}  // namespace quillor::auth
