// libFuzzer entry: any bytes as one received text frame. The decoder must refuse or read them
// without crashing, leaking or reading out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = quillor::decode_server_message(text);
  if (message.ok()) {
    // Touch the result so a half-built value would show up under the sanitizers.
    volatile std::size_t index = message->index();
    (void)index;
  }
  return 0;
}
