#pragma once
// The account service as every request sees it: the base URL rule, the client with its total
// time-out, the bearer header and the shared send-error context. Requests are blocking HTTPS
// calls taken off the runtime's workers by the offload function.
//
// Thread contract: a ServiceClient is immutable and shared by any number of concurrent requests.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor::auth {

inline constexpr std::chrono::milliseconds ACCOUNT_REQUEST_TIMEOUT{10000};
inline constexpr const char* kAccountUrlVariable = "QUILLOR_ACCOUNT_URL";
// The context of every failure to reach the service (no complete answer).
inline constexpr const char* kServiceUnreachable = "the account service cannot be reached";

// "https://<QUILLOR_ACCOUNT_HOST>", a build setting: no path, no trailing slash.
std::string_view builtin_account_url();
// The variable's value exactly as set when it is valid UTF-8 and not blank; else `builtin`.
std::string resolve_account_base_url(const std::optional<std::string>& value,
                                     std::string_view builtin);
// The rule applied to this process's environment, read anew at each call.
std::string account_base_url_from_env();

// Runs a blocking request and resumes the awaiting task with its answer.
using Offload =
    std::function<Task<Result<net::HttpResponse>>(std::function<Result<net::HttpResponse>()>)>;
// The runtime's blocking pool.
Offload offload_to(Runtime& runtime);

class ServiceClient {
 public:
  // An empty `offload` runs requests inline on the awaiting task (tests in virtual time).
  ServiceClient(std::shared_ptr<net::HttpClient> http, std::chrono::milliseconds timeout,
                Offload offload = {});

  // Sends `request` with its URL being `base_url` immediately followed by `path` (no slash added
  // or removed) and the client's time-out; refuses redirects. A failure to get an answer comes
  // back wrapped in kServiceUnreachable. A failure after the head arrived comes back as a
  // response with `body_error` set.
  Task<Result<net::HttpResponse>> send(const std::string& base_url, std::string_view path,
                                       const net::HttpRequest& request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<net::HttpClient>& http() const { return http_; }

 private:
  std::shared_ptr<net::HttpClient> http_;
  std::chrono::milliseconds timeout_;
  Offload offload_;
};

// A request with "Authorization: Bearer <token>"; a token that is no valid header value fails
// like a send failure (kServiceUnreachable) before anything reaches the network.
Result<net::HttpRequest> authorized(net::HttpRequest request, std::string_view token);

// A compact JSON body with its content type.
net::HttpRequest json_post(std::string body);

}  // namespace quillor::auth
