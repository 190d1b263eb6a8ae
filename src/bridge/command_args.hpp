#pragma once
// The arguments of one page call, read through the runtime's typed member reader and worded as
// the dispatcher's refusals: "invalid args `{key}` for command `{command}`: {why}", where why is
// "command {command} missing required key {key}", "duplicate field `{key}`" or
// "invalid type: {found}, expected {wanted}".
//
// Thread contract: a view of the call's arguments; use it on the call's thread while the call
// lives.

#include <optional>
#include <string>
#include <string_view>

#include "host/command_call.hpp"
#include "runtime/json_reader.hpp"
#include "runtime/result.hpp"

namespace quillor::bridge {

class CommandArgs {
 public:
  explicit CommandArgs(const host::CommandCall& call);
  CommandArgs(const CommandArgs&) = delete;
  CommandArgs& operator=(const CommandArgs&) = delete;

  Result<std::string> string(std::string_view key) { return reader_.string(key); }
  Result<bool> boolean(std::string_view key) { return reader_.boolean(key); }
  // Absent or null: none; otherwise a string.
  Result<std::optional<std::string>> optional_string(std::string_view key);
  // A required member of any type, for a reader of its own record.
  Result<const OrderedJson*> member(std::string_view key) { return reader_.member(key); }
  // Refuses the first of `keys` that the page gave more than once.
  Result<void> refuse_repeated(std::initializer_list<std::string_view> keys) const;

 private:
  JsonReader reader_;
};

}  // namespace quillor::bridge
