#pragma once
// The frontmost application through EWMH: the active window when it qualifies, else the top
// qualifying window of the stacking list. A window qualifies when it is a viewable normal
// window, not hidden, with a non-empty WM_CLASS class, which is the owner name.

#include <string>

#include "platform/frontmost/frontmost.hpp"

namespace quillor::platform {

class EwmhFrontmostApp final : public FrontmostAppService {
 public:
  explicit EwmhFrontmostApp(std::string display = {});
  std::optional<std::string> frontmost_owner_name() override;

 private:
  std::string display_;
};

}  // namespace quillor::platform
