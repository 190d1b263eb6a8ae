#pragma once
// Typed reading of JSON members: one reader for settings, the wire protocol, the caches, the
// manifest and command arguments. It knows where each member sits (its JSON pointer), whether its
// key was repeated, whether it is required, and what type it must have; each caller words its own
// refusals from a JsonFault, so every subsystem keeps its exact error texts.
//
// Thread contract: a reader is a view of one parsed value; use it on one thread while the value
// lives.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor {

// The pointer of the object or array that holds the member at `pointer` ("" for the root).
std::string_view json_pointer_parent(std::string_view pointer);

// The value as T when it is exactly of T's JSON type (an integer type: also within its range);
// none otherwise. T: bool, double (any number), std::string, or an integer type.
template <class T, class J>
std::optional<T> json_as(const J& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.template get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (v.is_number()) return v.template get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.template get_ref<const std::string&>();
  } else {
    static_assert(std::is_integral_v<T>);
    return json_integer<T>(v);
  }
  return std::nullopt;
}

enum class Presence { required, optional };

// What went wrong with one member.
template <class J>
struct BasicJsonFault {
  enum class Kind {
    missing,       // a required member is absent
    repeated,      // its key appeared more than once in the object
    wrong_type,    // present, but of another JSON type
    out_of_range,  // an integer member outside its type's range (or not whole)
  };
  Kind kind;
  std::string_view object;    // the pointer of the object (or record) holding the member
  std::string_view key;       // the member's key, or the record field's name
  std::string pointer;        // the member's own pointer (the key escaped)
  std::string_view expected;  // what was wanted: "a string", or the caller's own word for it
  const J* value = nullptr;   // wrong_type and out_of_range: the member as found
  std::string_view range;     // out_of_range: the accepted range ("0 to 255")
};

// Reads the members of one object, or of one positional record: an array whose positions are the
// named fields in order. Getters fail with the caller's wording of a JsonFault.
template <class J>
class BasicJsonReader {
 public:
  using Fault = BasicJsonFault<J>;
  using Wording = std::function<Error(const Fault&)>;

  // `value` is the object to read; `pointer` where it sits in its document ("" at the root);
  // `repeated` the document's repeated keys (none: nothing is repeated).
  BasicJsonReader(const J& value, std::string pointer, const RepeatedKeys* repeated, Wording words)
      : value_(value),
        pointer_(std::move(pointer)),
        repeated_(repeated),
        words_(std::move(words)) {}
  // A record with these fields: an object by key, or an array by position.
  BasicJsonReader(const J& value, std::string pointer, const RepeatedKeys* repeated, Wording words,
                  std::vector<std::string_view> fields)
      : BasicJsonReader(value, std::move(pointer), repeated, std::move(words)) {
    fields_ = std::move(fields);
  }

  const J& value() const { return value_; }
  const std::string& pointer() const { return pointer_; }
  bool is_object() const { return value_.is_object(); }
  bool positional() const { return value_.is_array() && !fields_.empty(); }

  // The pointer of a member of this object.
  std::string pointer_of(std::string_view key) const {
    return pointer_ + "/" + json_pointer_token(key);
  }
  bool repeated(std::string_view key) const {
    // Tested before the pointer is built: most documents repeat nothing.
    return repeated_ != nullptr && !repeated_->empty() && is_object() &&
           repeated_->contains(pointer_of(key));
  }

  // The member, or null when it is absent and optional. A repeated key is a fault even for an
  // optional member. Marks the member as read.
  Result<const J*> member(std::string_view key, Presence presence = Presence::required) {
    if (repeated(key)) return fail(Fault::Kind::repeated, key);
    const J* found = find(key);
    if (found == nullptr) {
      if (presence == Presence::required) return fail(Fault::Kind::missing, key);
      return static_cast<const J*>(nullptr);
    }
    if (is_object()) read_.insert(std::string(key));
    return found;
  }
  bool has(std::string_view key) const { return find(key) != nullptr; }

  // Typed members. `expected` is the caller's word for the type in its fault texts.
  Result<std::string> string(std::string_view key, std::string_view expected = "a string") {
    return typed<std::string>(key, expected);
  }
  Result<bool> boolean(std::string_view key, std::string_view expected = "a boolean") {
    return typed<bool>(key, expected);
  }
  Result<double> number(std::string_view key, std::string_view expected = "a number") {
    return typed<double>(key, expected);
  }
  template <class Int>
  Result<Int> integer(std::string_view key, std::string_view expected = "an integer") {
    auto v = member(key);
    if (!v) return Err(std::move(v).error());
    return as_integer<Int>(**v, key, expected);
  }
  // An optional member: the fallback when absent.
  template <class T>
  Result<T> value_or(std::string_view key, T fallback, std::string_view expected) {
    auto v = member(key, Presence::optional);
    if (!v) return Err(std::move(v).error());
    if (*v == nullptr) return fallback;
    return as<T>(**v, key, expected);
  }

  // Typed reading of a value that belongs to this object under `key` (for callers that walk the
  // members in document order).
  template <class T>
  Result<T> as(const J& v, std::string_view key, std::string_view expected) const {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      return as_integer<T>(v, key, expected);
    } else {
      if (auto out = json_as<T>(v)) return std::move(*out);
      return fail_with(Fault::Kind::wrong_type, key, expected, &v);
    }
  }
  template <class Int>
  Result<Int> as_integer(const J& v, std::string_view key, std::string_view expected) const {
    if (auto n = json_integer<Int>(v)) return *n;
    if (!v.is_number()) return fail_with(Fault::Kind::wrong_type, key, expected, &v);
    const std::string range =
        fmt::format("{} to {}", std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max());
    return fail_with(Fault::Kind::out_of_range, key, expected, &v, range);
  }

  // A reader of the member object `key` (required) with the same wording.
  Result<BasicJsonReader> object(std::string_view key, std::string_view expected = "an object") {
    auto v = member(key);
    if (!v) return Err(std::move(v).error());
    if (!(*v)->is_object()) return fail_with(Fault::Kind::wrong_type, key, expected, *v);
    return BasicJsonReader(**v, pointer_of(key), repeated_, words_);
  }
  // A reader of another value inside this one (an array element, a nested record).
  BasicJsonReader nested(const J& v, std::string_view token,
                         std::vector<std::string_view> fields = {}) const {
    return BasicJsonReader(v, pointer_ + "/" + json_pointer_token(token), repeated_, words_,
                           std::move(fields));
  }

  // The record's fields that are present, with their values: an object's in document order
  // (other members skipped), an array's by position.
  std::vector<std::pair<std::string_view, const J*>> present_fields() const {
    std::vector<std::pair<std::string_view, const J*>> out;
    if (positional()) {
      for (std::size_t i = 0; i < value_.size() && i < fields_.size(); ++i)
        out.emplace_back(fields_[i], &value_[i]);
    } else if (is_object()) {
      for (auto it = value_.begin(); it != value_.end(); ++it) {
        const auto field = std::find(fields_.begin(), fields_.end(), it.key());
        if (field != fields_.end()) out.emplace_back(*field, &it.value());
      }
    }
    return out;
  }

  // The first member (in document order) that no getter asked for.
  std::optional<std::string> unread_member() const {
    if (!is_object()) return std::nullopt;
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      if (!read_.contains(it.key())) return it.key();
    }
    return std::nullopt;
  }

  // A fault worded by this reader's wording.
  Err fail(typename Fault::Kind kind, std::string_view key) const {
    return fail_with(kind, key, {}, nullptr);
  }
  Err fail_with(typename Fault::Kind kind, std::string_view key, std::string_view expected,
                const J* v, std::string_view range = {}) const {
    Fault fault{kind, pointer_, key, pointer_of(key), expected, v, range};
    return Err(words_(fault));
  }

 private:
  const J* find(std::string_view key) const {
    if (positional()) {
      const auto field = std::find(fields_.begin(), fields_.end(), key);
      const auto at = static_cast<std::size_t>(field - fields_.begin());
      return field != fields_.end() && at < value_.size() ? &value_[at] : nullptr;
    }
    if (!is_object()) return nullptr;
    const auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  template <class T>
  Result<T> typed(std::string_view key, std::string_view expected) {
    auto v = member(key);
    if (!v) return Err(std::move(v).error());
    return as<T>(**v, key, expected);
  }

  const J& value_;
  std::string pointer_;
  const RepeatedKeys* repeated_;
  Wording words_;
  std::vector<std::string_view> fields_;
  std::unordered_set<std::string> read_;
};

using JsonFault = BasicJsonFault<OrderedJson>;
using JsonReader = BasicJsonReader<OrderedJson>;

}  // namespace quillor
