#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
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

// The keys that appeared more than once in their object, with the values they had before their
// last appearance, as a tree of the containers that hold them: a container's key is kept once
// however many repeats sit below it, so the record stays within a few times the size of the text
// at any depth, where a full pointer per repeat would cost depth times key length each. Asked by
// JSON pointer ("/ehr/systems").
class RepeatedKeys {
 public:
  RepeatedKeys() = default;
  // From pointers (for tests and callers that name repeats themselves).
  explicit RepeatedKeys(const std::vector<std::string>& pointers);

  bool empty() const { return order_.empty(); }
  // Whether the member at `pointer` had its key repeated in its object.
  bool contains(std::string_view pointer) const;
  // The pointer of a key repeated directly in the container at `container` ("" for the root);
  // none when it holds no repeat.
  std::optional<std::string> repeat_in(std::string_view container) const;
  // The pointer of the first repeat found; empty when none.
  const std::string& first() const { return first_; }
  // The values the member at `pointer` had before its last repeat, in text order: a reader
  // whose rules let the last value win can still check that none of the earlier ones was invalid.
  std::span<const OrderedJson> earlier_values(std::string_view pointer) const;
  // Every repeat's pointer in the order found. Builds each pointer whole: for tests and
  // diagnostics of small texts, not for outside input.
  std::vector<std::string> pointers() const;

  // Building, as a parser walks the text: the tree's root container, a container inside one,
  // and a repeated key of a container.
  static constexpr std::size_t kRoot = 0;
  std::size_t child(std::size_t node, std::string_view token);
  void mark(std::size_t node, std::string_view key, OrderedJson earlier);

 private:
  struct Node {
    std::size_t parent = 0;
    std::string token;  // the container's key (or index) in its parent
    std::map<std::string, std::size_t, std::less<>> children;
    std::map<std::string, std::vector<OrderedJson>, std::less<>> keys;  // with earlier values
    std::size_t first_repeat = 0;  // in `order_`: the container's first repeat in text order
  };
  const Node* parent_node(std::string_view& pointer) const;
  const Node* node_at(std::string_view container) const;
  std::string pointer_of(std::size_t node, std::string_view key) const;
  void ensure_root();
  std::vector<OrderedJson>& entry(std::size_t node, std::string_view key);

  std::vector<Node> nodes_;
  std::vector<std::pair<std::size_t, std::string>> order_;
  std::string first_;
};

struct ParsedJson {
  OrderedJson value;  // a repeated key keeps its first position and its last value
  // Every key that appeared more than once in its object.
  RepeatedKeys duplicate_keys;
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
// The key a reference token stands for.
std::string json_pointer_unescape(std::string_view token);

// Compact JSON text that never throws: strings that are not UTF-8 are written with U+FFFD in place
// of each invalid sequence (nlohmann's own dump throws on them).
std::string dump_json(const OrderedJson& value);
std::string dump_json(const Json& value);

// Human description of a JSON value's type for error texts ("a string", "an object").
std::string json_type_name(const OrderedJson& v);
std::string json_type_name(const Json& v);

}  // namespace quillor
