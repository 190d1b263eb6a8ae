#pragma once
// The URL opener on GIO's default handler for the address's scheme, never through a shell.

#include "platform/open_url/url_opener.hpp"

namespace quillor::platform {

class GioUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override;
};

}  // namespace quillor::platform
