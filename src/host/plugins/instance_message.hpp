#pragma once
// The launch hand-over's message: a later launch's arguments and working directory, as the
// running instance reads them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillor::host {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The largest hand-over body the listener reads.
inline constexpr std::size_t kMaxInstanceMessage = 256 * 1024;

// The message with every argument that fits the size limit, in order; the rest are dropped,
// and so is a working directory that does not fit. The running instance comes forward anyway.
InstanceMessage fit_for_hand_over(const InstanceMessage& message,
                                  std::size_t limit = kMaxInstanceMessage,
                                  std::size_t* dropped = nullptr);

// The hand-over body as the listener reads it; none for anything malformed. Every text of the
// result is valid UTF-8. Bytes that are not UTF-8 are encoded as replacement characters.
std::optional<InstanceMessage> decode_instance_message(std::string_view body);
std::string encode_instance_message(const InstanceMessage& message);

}  // namespace quillor::host
