#pragma once

#include <string>

#include "bridge/command_context.hpp"
#include "runtime/result.hpp"

namespace quillor::bridge {

// Only http(s) addresses may leave the program: "only http(s) URLs can be opened" otherwise.
Result<void> check_openable(const std::string& url);

// Opens an http(s) URL in the user's default handler through GIO (never a shell). Fails as
// check_openable does, or with the system's error text.
Result<void> open_external(const std::string& url);

// The URL opener on GIO.
class GioUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override { return open_external(url); }
};

}  // namespace quillor::bridge
