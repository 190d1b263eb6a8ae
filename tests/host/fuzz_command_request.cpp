// libFuzzer entry: any bytes as one request of the command scheme. The input is split at line
// breaks into method, path, Origin header, the view's committed URL and a flags line (view present,
// view local); the rest is the body. Deciding and decoding must never throw, every answer must be
// valid JSON text of valid UTF-8, and decoded arguments must be writable by the strict writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "host/command_request.hpp"
#include "runtime/unicode.hpp"

namespace {

class AllowsSome : public quillor::host::CommandAuthority {
 public:
  bool allows(std::string_view key, const quillor::host::CallSource&) const override {
    return key == "get_settings" || key == "set_settings" || key.rfind("plugin:", 0) == 0;
  }
};

std::string_view take_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

void check_answer_text(const std::string& body) {
  if (body.empty()) return;
  if (!quillor::is_valid_utf8(body)) __builtin_trap();
  if (!nlohmann::json::accept(body)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  quillor::host::CommandRequest request;
  request.method = std::string(take_line(rest));
  request.path = std::string(take_line(rest));
  request.origin = std::string(take_line(rest));
  const std::string committed(take_line(rest));
  const std::string_view flags = take_line(rest);
  if (flags.find('v') != std::string_view::npos) {
    request.view = quillor::host::RequestView{"quillor", "main",
                                              flags.find('l') != std::string_view::npos, committed};
  }
  const AllowsSome authority;
  auto decision = quillor::host::decide_command_request(request, &authority);
  if (auto* answer = std::get_if<quillor::host::SchemeAnswer>(&decision)) {
    check_answer_text(answer->body);
    return 0;
  }
  const auto& call = std::get<quillor::host::PermittedCall>(decision);
  if (!quillor::is_valid_utf8(call.command)) __builtin_trap();
  auto args = quillor::host::decode_command_body(call.command, rest);
  if (!args) {
    check_answer_text(quillor::host::refusal_body(args.error().message()));
    return 0;
  }
  if (!args->is_object()) __builtin_trap();
  (void)args->dump();  // the strict writer: throws (and fails the run) on text that is not UTF-8
  return 0;
}
