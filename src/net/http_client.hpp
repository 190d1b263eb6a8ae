#pragma once
// The one HTTPS client of the program, behind an interface so that callers are tested against a
// fake. Requests are blocking: call them from the blocking pool (or a thread of their own), never
// from the GTK thread or a runtime worker that other tasks wait on.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/result.hpp"

namespace quillor::net {

enum class HttpMethod { Get, Post, Put, Delete };

enum class Redirects { Refuse, Follow };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // In order; names as given. A caller that sends a bearer token checks its value first.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent as is; callers add their own Content-Type
  // From connect to the last body byte.
  std::chrono::milliseconds timeout{10000};
  bool https_only = false;  // refuse any scheme but https (and redirects to one)
  Redirects redirects = Redirects::Refuse;
  long max_redirects = 5;
  std::size_t max_body_bytes = 8u * 1024u * 1024u;  // a larger answer is a failure
  // Error: a failure after the head (time-out, size limit, lost connection) is an Error like any
  // other. InResponse: such a failure comes back as the response with `body_error` set, for
  // callers that tell "no answer" from "an answer whose body did not arrive".
  enum class BodyFailure { Error, InResponse } body_failure = BodyFailure::Error;
};

struct HttpResponse {
  long status = 0;
  // Header names lower-cased; the last value of a repeated header wins.
  std::map<std::string, std::string> headers;
  std::string body;
  // Set only under BodyFailure::InResponse: the head arrived, the body did not complete.
  std::optional<Error> body_error;
};

// A failure to get any answer (resolution, connection, TLS, time-out, size limit, scheme refused)
// is an Error; every HTTP status, 4xx and 5xx included, is a response.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> send(const HttpRequest& request) = 0;
};

// libcurl: proxies from the environment honoured, CA file from SSL_CERT_FILE when set, no
// User-Agent, no "Expect: 100-continue".
std::shared_ptr<HttpClient> make_curl_http_client();

}  // namespace quillor::net
