#pragma once
// Answers to requests of the shell's schemes, finished on the main thread.

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace quillor::host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes a scheme request on the main thread.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const HeaderList& headers, std::string body);

// The command scheme's answer headers for a caller of `origin` ("null" when it sent none).
HeaderList cors_headers(const std::string& origin);

// A text as a JSON string: the body of a refused call.
std::string json_string(const std::string& text);

}  // namespace quillor::host
