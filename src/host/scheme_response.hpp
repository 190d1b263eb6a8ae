#pragma once
// Answers to requests of the shell's schemes, finished on the main thread.

#include <webkit2/webkit2.h>

#include <functional>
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

// A text as a JSON string: the body of a refused call. Never throws: bytes that are not UTF-8
// become U+FFFD.
std::string json_string(const std::string& text);

// Answers one scheme request at most once. A request handed over with `take` is answered by its
// new owner. Main thread.
class SchemeResponder {
 public:
  explicit SchemeResponder(WebKitURISchemeRequest* request) : request_(request) {}
  void answer(int status, const std::string& content_type, const HeaderList& headers,
              std::string body);
  // The request with a reference of its own, for whoever answers it later.
  WebKitURISchemeRequest* take();
  bool done() const { return done_; }

 private:
  WebKitURISchemeRequest* request_;
  bool done_ = false;
};

// Runs a scheme handler on the main thread; a failure inside it answers an error to that request
// only, and the process goes on.
void serve_scheme_request(WebKitURISchemeRequest* request,
                          const std::function<void(SchemeResponder&)>& handler);

}  // namespace quillor::host
