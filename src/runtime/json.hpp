#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/result.hpp"

namespace quillor {

// Records keep their members in declaration order; general JSON values keep key order.
using OrderedJson = nlohmann::ordered_json;
using Json = nlohmann::json;

inline constexpr std::size_t kMaxJsonObjectMembers = 10000;

struct JsonParseOptions {
  // Nesting deeper than this is refused, so outside input cannot exhaust the stack.
  std::size_t max_depth = 128;
  // Refuse any object key that appears twice in the same object.
  bool reject_duplicate_keys = false;
  // An object with more distinct members than this is refused, so that no text from outside can
  // make a record (settings' unknown members) grow without bound.
  std::size_t max_object_members = kMaxJsonObjectMembers;
};

struct ParsedJson {
  OrderedJson value;  // a repeated key keeps its first position and its last value
  // JSON pointers ("/ehr/systems") of every key that appeared more than once in its object.
  std::vector<std::string> duplicate_keys;
};

// Parses exactly one JSON value. White space is space, tab, line feed and carriage return only: a
// byte-order mark or any other character before or after the value is refused, as is an empty
// text; the text is its whole length, so a NUL byte anywhere makes it invalid. Time and memory
// grow linearly with the text. Error texts name the position, never the input (which may hold a
// token).
Result<ParsedJson> parse_json_strict(std::string_view text, JsonParseOptions options = {});

// A general JSON value by nlohmann's own rules (a repeated key keeps its last value), except that
// the text is its whole length: nlohmann takes a NUL byte for the end of the text, so a text with
// one is refused here. None when the text is not one JSON value.
std::optional<Json> parse_json_value(std::string_view text);

// An integer of exactly the range of Int; none for fractions, exponent forms that were read as
// floating numbers, other types or values out of range.
template <class Int, class J>
std::optional<Int> json_integer(const J& v) {
  static_assert(std::is_integral_v<Int>);
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0 || static_cast<std::uint64_t>(i) >
                       static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return std::nullopt;
    } else {
      if (i < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
          i > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
        return std::nullopt;
    }
    return static_cast<Int>(i);
  }
  return std::nullopt;
}

// A key escaped as a JSON-pointer reference token ("~" as "~0", "/" as "~1").
std::string json_pointer_token(std::string_view key);

// Human description of a JSON value's type for error texts ("a string", "an object").
std::string json_type_name(const OrderedJson& v);
std::string json_type_name(const Json& v);

}  // namespace quillor
