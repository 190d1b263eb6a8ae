/*
 * Turns the window owner's name into a normalised name and its category, with a missing or empty
 * owner reported as "unknown".
 */
#include "injection/frontmost_app.hpp"

namespace quillor::injection {

FrontmostApp detect_frontmost_app(platform::FrontmostAppService& service) {
  auto owner = service.frontmost_owner_name();
  if (!owner || owner->empty()) return {"unknown", AppCategory::Other};
  std::string name = normalize_app_name(*owner);
  const AppCategory category = classify_app(name);
  return {std::move(name), category};
}

}  // namespace quillor::injection
