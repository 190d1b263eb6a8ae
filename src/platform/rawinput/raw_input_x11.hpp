#pragma once
// The XInput2 raw-input source on a connection the caller opened (tests reach the connection
// this way; the program uses open_x11_raw_input).

#include <memory>

#include "platform/rawinput/raw_input.hpp"
#include "platform/x11/x_connection.hpp"

namespace quillor::platform {

Result<std::unique_ptr<RawInputSource>> open_x11_raw_input_on(
    std::unique_ptr<XConnection> connection);

}  // namespace quillor::platform
