// libFuzzer entry: any bytes as one launch hand-over body. The reader must refuse or read them
// without crashing, and what it reads must be writable as JSON without the writer throwing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/plugins/instance_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto message = quillor::host::decode_instance_message(body);
  if (message) {
    // The strict writer throws on text that is not UTF-8; the reader must never let one through.
    nlohmann::ordered_json out;
    out["args"] = message->args;
    out["cwd"] = message->cwd;
    (void)out.dump();
    auto fitted = quillor::host::fit_for_hand_over(*message, 64);
    if (quillor::host::encode_instance_message(fitted).size() > 64) __builtin_trap();
  }
  return 0;
}
