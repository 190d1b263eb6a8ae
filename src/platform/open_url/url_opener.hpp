#pragma once
// Opening an address in the user's default handler (the browser).
//
// Thread contract: callable from any thread.

#include <string>

#include "runtime/result.hpp"

namespace quillor::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Only http(s) addresses leave the program: "only http(s) URLs can be opened" otherwise, or
  // the system's error text.
  virtual Result<void> open(const std::string& url) = 0;
};

// The rule every opener applies first.
Result<void> check_openable(const std::string& url);

}  // namespace quillor::platform
