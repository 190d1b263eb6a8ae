#pragma once
// The application whose window has the focus.
//
// Thread contract: any thread; each call makes its own connection to the window system.

#include <optional>
#include <string>

namespace quillor::platform {

class FrontmostAppService {
 public:
  virtual ~FrontmostAppService() = default;
  // The owner name of the frontmost normal window; none when the window system gives no list or
  // no window qualifies.
  virtual std::optional<std::string> frontmost_owner_name() = 0;
};

}  // namespace quillor::platform
