#pragma once
// Reading account-service answers into records: members in any order, unknown members ignored,
// a repeated known member, a missing required one or one of the wrong JSON type refused. Error
// texts name the record and the member, never a value (answers may hold tokens).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::auth {

class RecordReader {
 public:
  // `record` is the name used in error texts ("struct DevicePollResponse").
  static Result<RecordReader> parse(std::string_view body, std::string record);

  Result<std::string> required_string(std::string_view key) const;
  // Absent or null: none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key) const;

 private:
  RecordReader(ParsedJson parsed, std::string record)
      : parsed_(std::move(parsed)), record_(std::move(record)) {}
  Result<const OrderedJson*> member(std::string_view key) const;

  ParsedJson parsed_;
  std::string record_;
};

}  // namespace quillor::auth
