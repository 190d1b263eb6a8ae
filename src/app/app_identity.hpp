#pragma once

// Build-time identity of the program (CMake fills these in).
namespace quillor {
inline constexpr const char* kAppIdentifier = QUILLOR_APP_ID;
inline constexpr const char* kPlatformName = QUILLOR_PLATFORM;
}  // namespace quillor
