#pragma once
// Captures the process log output for the life of the object: the kit's.

#include "kit/log_capture.hpp"

namespace quillor::testing {

using LogCapture = kit::LogCapture;

}  // namespace quillor::testing
