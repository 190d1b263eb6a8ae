#include "bridge/command_args.hpp"

#include <fmt/format.h>

#include "bridge/commands.hpp"

namespace quillor::bridge {
namespace {

JsonReader::Wording dispatcher_wording(std::string command) {
  // The closure owns the command name, since the reader calls it after this function has returned.
  return [command = std::move(command)](const JsonFault& fault) {
    std::string why;
    switch (fault.kind) {
      case JsonFault::Kind::missing:
        why = fmt::format("command {} missing required key {}", command, fault.key);
        break;
      case JsonFault::Kind::repeated:
        why = fmt::format("duplicate field `{}`", fault.key);
        break;
      case JsonFault::Kind::wrong_type:
      case JsonFault::Kind::out_of_range:
        // The value is looked at only for these two kinds; a missing key has none to describe.
        why = fmt::format("invalid type: {}, expected {}", json_type_name(*fault.value),
                          fault.expected);
        break;
    }
    return Error(invalid_args(fault.key, command, why));
  };
}

}  // namespace

CommandArgs::CommandArgs(const host::CommandCall& call)
    : reader_(call.args, "", &call.repeated_keys, dispatcher_wording(call.command)) {}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) {
  auto v = reader_.member(key, Presence::optional);
  if (!v) return Err(std::move(v).error());
  // A null pointer means the key is absent; a JSON null is a present member. Both give none, while
  // a number fails as "a string" below.
  if (*v == nullptr || (*v)->is_null()) return std::optional<std::string>();
  auto text = reader_.as<std::string>(**v, key, "a string");
  if (!text) return Err(std::move(text).error());
  return std::optional<std::string>(std::move(*text));
}

Result<void> CommandArgs::refuse_repeated(std::initializer_list<std::string_view> keys) const {
  for (auto key : keys) {
    if (reader_.repeated(key)) return reader_.fail(JsonFault::Kind::repeated, key);
  }
  return Ok();
}

}  // namespace quillor::bridge
