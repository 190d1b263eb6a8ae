#pragma once
// Reading of the journal's JSON records (the EHR profile table, the field memory) with the
// runtime's typed member reader, in the journal's own wording.
//
// A record is an object whose declared members are found by exact key (other members are
// skipped, a declared member given twice is refused), or an array of its member values by
// position (trailing optional positions may be left out, extra positions are refused).
// Error texts name the record and the JSON pointer of the fault, never the input.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/result.hpp"

namespace quillor::journal {

// The parsed text with the pointers of its repeated keys.
class JsonDocument {
 public:
  // One JSON value and only white space around it.
  static Result<JsonDocument> parse(std::string_view text);

  const OrderedJson& root() const { return parsed_.value; }
  const RepeatedKeys& repeated() const { return parsed_.duplicate_keys; }
  // The place of the value at `pointer` for error texts: "line 3 column 7 (/systems/0/id)",
  // the last of repeated keys; only the pointer when the text does not hold it. Pointers are
  // escaped, since they hold keys of the text and reach the log.
  std::string where(const std::string& pointer) const;

 private:
  std::string text_;
  ParsedJson parsed_;
};

struct MemberSpec {
  std::string_view key;
  bool required = false;
};

// Where a value lies: its JSON pointer ("" for the root).
std::string child_pointer(std::string_view parent, std::string_view token);
std::string child_pointer(std::string_view parent, std::size_t index);

// The declared members of a record at `pointer`, in declaration order; nullptr where a member is
// absent (an optional one). `record_name` is the record's name in error texts ("struct EhrSystem").
Result<std::vector<const OrderedJson*>> record_members(const JsonDocument& doc,
                                                       const OrderedJson& value,
                                                       const std::string& pointer,
                                                       std::string_view record_name,
                                                       std::span<const MemberSpec> members);

// Member readers; `pointer` names the member in error texts. A null member pointer (absent)
// gives the default.
Result<std::string> read_string(const JsonDocument& doc, const OrderedJson* value,
                                const std::string& pointer);
Result<std::vector<std::string>> read_string_list(const JsonDocument& doc, const OrderedJson* value,
                                                  const std::string& pointer);
// A JSON object from key to list of strings; a repeated key keeps its last list, and each of
// its earlier lists must read too.
Result<std::map<std::string, std::vector<std::string>>> read_string_list_map(
    const JsonDocument& doc, const OrderedJson* value, const std::string& pointer);
// Null and absent both give none; otherwise an integer from 0 to 2^64 - 1 written without
// fraction or exponent.
Result<std::optional<std::uint64_t>> read_optional_u64(const JsonDocument& doc,
                                                       const OrderedJson* value,
                                                       const std::string& pointer);

// Reads the value of a map entry at `pointer` with `read`. When the entry's key was repeated,
// the last value is the entry, but every earlier value must read too: one invalid part makes
// the whole text invalid.
template <class Read>
auto read_map_entry(const JsonDocument& doc, const OrderedJson& value, const std::string& pointer,
                    Read read) -> decltype(read(doc, value, pointer)) {
  for (const auto& earlier : doc.repeated().earlier_values(pointer)) {
    auto checked = read(doc, earlier, pointer);
    if (!checked) return Err(std::move(checked).error());
  }
  return read(doc, value, pointer);
}

// "invalid type: {found}, expected {expected} at {place}".
Error invalid_type(const JsonDocument& doc, const OrderedJson& found, std::string_view expected,
                   const std::string& pointer);

}  // namespace quillor::journal
