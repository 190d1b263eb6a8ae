#pragma once
// The focused application as dictation start records it: its normalised name and category.

#include <string>

#include "injection/app_category.hpp"
#include "platform/frontmost/frontmost.hpp"

namespace quillor::injection {

struct FrontmostApp {
  std::string name;  // normalised; "unknown" when no window qualifies
  AppCategory category = AppCategory::Other;
};

// Blocks for a window-system round trip or two; call it off the UI thread.
FrontmostApp detect_frontmost_app(platform::FrontmostAppService& service);

}  // namespace quillor::injection
