#include "journal/record_reader.hpp"

#include <fmt/format.h>

#include "journal/log_text.hpp"

namespace quillor::journal {
namespace {

// Finds where the value at a JSON pointer starts in a text that parsed as JSON, so that error
// texts can name line and column. The text is valid, so the scan only skips and compares.
class ValueLocator {
 public:
  explicit ValueLocator(std::string_view text) : text_(text) {}

  std::optional<std::size_t> find(const std::string& pointer) const {
    std::size_t pos = skip_ws(0);
    std::size_t start = 1;  // past the leading "/"
    while (start <= pointer.size() && !pointer.empty()) {
      auto end = pointer.find('/', start);
      if (end == std::string::npos) end = pointer.size();
      auto next = step(pos, json_pointer_unescape(pointer.substr(start, end - start)));
      if (!next) return std::nullopt;
      pos = *next;
      start = end + 1;
    }
    return pos;
  }

 private:
  std::size_t skip_ws(std::size_t pos) const {
    while (pos < text_.size() &&
           (text_[pos] == ' ' || text_[pos] == '\t' || text_[pos] == '\n' || text_[pos] == '\r'))
      ++pos;
    return pos;
  }
  std::size_t skip_string(std::size_t pos) const {  // at the opening quote
    for (++pos; pos < text_.size(); ++pos) {
      if (text_[pos] == '\\')
        ++pos;
      else if (text_[pos] == '"')
        return pos + 1;
    }
    return pos;
  }
  std::size_t skip_value(std::size_t pos) const {
    if (pos >= text_.size()) return pos;
    if (text_[pos] == '"') return skip_string(pos);
    if (text_[pos] == '{' || text_[pos] == '[') {
      int depth = 0;
      while (pos < text_.size()) {
        const char c = text_[pos];
        if (c == '"') {
          pos = skip_string(pos);
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
          if (--depth == 0) return pos + 1;
        }
        ++pos;
      }
      return pos;
    }
    while (pos < text_.size() &&
           std::string_view(",}] \t\n\r").find(text_[pos]) == std::string_view::npos)
      ++pos;
    return pos;
  }
  // From the value at `pos` to its member or element `token`; the last of repeated keys.
  std::optional<std::size_t> step(std::size_t pos, const std::string& token) const {
    if (pos >= text_.size()) return std::nullopt;
    const bool object = text_[pos] == '{';
    if (!object && text_[pos] != '[') return std::nullopt;
    std::optional<std::size_t> found;
    std::size_t index = 0;
    pos = skip_ws(pos + 1);
    while (pos < text_.size() && text_[pos] != '}' && text_[pos] != ']') {
      const std::size_t member_start = pos;
      bool match = false;
      if (object) {
        const std::size_t key_end = skip_string(pos);
        const auto key = OrderedJson::parse(text_.substr(pos, key_end - pos), nullptr, false);
        match = key.is_string() && key.get_ref<const std::string&>() == token;
        pos = skip_ws(skip_ws(key_end) + 1);  // past ":"
      } else {
        match = std::to_string(index) == token;
      }
      if (match) found = pos;
      pos = skip_ws(skip_value(pos));
      if (pos < text_.size() && text_[pos] == ',') pos = skip_ws(pos + 1);
      if (pos == member_start) return std::nullopt;  // not JSON after all: give up, never spin
      ++index;
    }
    return found;
  }

  std::string_view text_;
};

}  // namespace

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return Err(std::move(parsed).error());
  JsonDocument doc;
  doc.text_ = std::string(text);
  doc.parsed_ = std::move(*parsed);
  return doc;
}

std::string JsonDocument::where(const std::string& pointer) const {
  const std::string shown = pointer.empty() ? "/" : escaped_for_log(pointer);
  const auto pos = ValueLocator(text_).find(pointer);
  if (!pos) return shown;
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < *pos && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {} ({})", line, column, shown);
}

std::string child_pointer(std::string_view parent, std::string_view token) {
  // The key goes through json_pointer_token because a raw "/" in it would be read by
  // ValueLocator::find as the start of another token. The index overload needs no such step.
  return std::string(parent) + "/" + json_pointer_token(token);
}

std::string child_pointer(std::string_view parent, std::size_t index) {
  return std::string(parent) + "/" + std::to_string(index);
}

Error invalid_type(const JsonDocument& doc, const OrderedJson& found, std::string_view expected,
                   const std::string& pointer) {
  return Error(fmt::format("invalid type: {}, expected {} at {}", json_type_name(found), expected,
                           doc.where(pointer)));
}

namespace {

// A reader of the record at `pointer` whose faults are worded as the journal words them.
JsonReader record_reader(const JsonDocument& doc, const OrderedJson& value,
                         const std::string& pointer, std::string_view record_name,
                         std::span<const MemberSpec> members) {
  // The keys keep their declaration order, which is also the order of positions when the record is
  // written as an array.
  std::vector<std::string_view> fields;
  fields.reserve(members.size());
  for (const auto& m : members) fields.push_back(m.key);
  // The lambda holds `doc` by reference and the record name as a view, so the reader must not
  // outlive either. record_members uses it within one call.
  auto words = [&doc, record_name](const JsonFault& fault) {
    switch (fault.kind) {
      case JsonFault::Kind::repeated:
        return Error(
            fmt::format("duplicate field `{}` at {}", fault.key, doc.where(fault.pointer)));
      case JsonFault::Kind::missing:
        // An absent member has no place of its own, so the error points at the object that lacks
        // it.
        return Error(fmt::format("missing field `{}` in {} at {}", fault.key, record_name,
                                 doc.where(std::string(fault.object))));
      case JsonFault::Kind::wrong_type:
      case JsonFault::Kind::out_of_range:
        break;
    }
    return invalid_type(doc, *fault.value, fault.expected, fault.pointer);
  };
  return JsonReader(value, pointer, &doc.repeated(), words, std::move(fields));
}

}  // namespace

Result<std::vector<const OrderedJson*>> record_members(const JsonDocument& doc,
                                                       const OrderedJson& value,
                                                       const std::string& pointer,
                                                       std::string_view record_name,
                                                       std::span<const MemberSpec> members) {
  if (!value.is_object() && !value.is_array())
    return Err(invalid_type(doc, value, record_name, pointer));
  JsonReader reader = record_reader(doc, value, pointer, record_name, members);
  // A repeated member is named before any missing one, whatever their order.
  for (const auto& m : members) {
    if (reader.repeated(m.key)) return reader.fail(JsonFault::Kind::repeated, m.key);
  }
  // Only the array form is held to a length: four values for three declared members are refused,
  // while an object may carry undeclared members.
  if (reader.positional() && value.size() > members.size()) {
    return Err(fmt::format("invalid length {}, expected {} with {} elements at {}", value.size(),
                           record_name, members.size(), doc.where(pointer)));
  }
  std::vector<const OrderedJson*> found;
  found.reserve(members.size());
  for (const auto& m : members) {
    // The first failing member ends the reading. On success the result has one entry per spec, so
    // a caller can use the same index for both.
    auto member = reader.member(m.key, m.required ? Presence::required : Presence::optional);
    if (!member) return Err(std::move(member).error());
    found.push_back(*member);
  }
  return found;
}

Result<std::string> read_string(const JsonDocument& doc, const OrderedJson* value,
                                const std::string& pointer) {
  if (value == nullptr) return std::string();
  auto text = json_as<std::string>(*value);
  if (!text) return Err(invalid_type(doc, *value, "a string", pointer));
  return std::move(*text);
}

Result<std::vector<std::string>> read_string_list(const JsonDocument& doc, const OrderedJson* value,
                                                  const std::string& pointer) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  // Only an absent member gives the empty list; a JSON null is not an array and is refused.
  if (!value->is_array()) return Err(invalid_type(doc, *value, "a sequence", pointer));
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    // The index joins the pointer, so a wrong third item of "/headings" is reported at
    // "/headings/2". No partial list is returned.
    auto item = read_string(doc, &(*value)[i], child_pointer(pointer, i));
    if (!item) return Err(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

Result<std::map<std::string, std::vector<std::string>>> read_string_list_map(
    const JsonDocument& doc, const OrderedJson* value, const std::string& pointer) {
  std::map<std::string, std::vector<std::string>> out;
  if (value == nullptr) return out;
  if (!value->is_object()) return Err(invalid_type(doc, *value, "a map", pointer));
  // The parsed object holds the last list of a repeated key; the earlier ones are checked.
  const auto read_list = [](const JsonDocument& d, const OrderedJson& v, const std::string& p) {
    return read_string_list(d, &v, p);
  };
  for (const auto& [key, list] : value->items()) {
    auto read = read_map_entry(doc, list, child_pointer(pointer, key), read_list);
    if (!read) return Err(std::move(read).error());
    out[key] = std::move(*read);
  }
  return out;
}

Result<std::optional<std::uint64_t>> read_optional_u64(const JsonDocument& doc,
                                                       const OrderedJson* value,
                                                       const std::string& pointer) {
  // Unlike the list readers, this one takes a JSON null as absent. Zero is a value and is returned
  // as such, so callers can tell it from none.
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  auto number = json_as<std::uint64_t>(*value);
  if (!number) return Err(invalid_type(doc, *value, "an unsigned 64-bit integer", pointer));
  return std::optional<std::uint64_t>(*number);
}

}  // namespace quillor::journal
