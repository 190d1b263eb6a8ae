/*
 * Prepares requests to the account service and sends them. The base URL comes from the environment
 * or the build setting, authorized and json_post supply headers and body, and send completes a
 * copy of the request, then passes the blocking call to the offload function or runs it inline.
 * Both authorized and send wrap errors in one context, so an unusable token looks to the caller
 * like a failed connection.
 */
#include "auth/service_client.hpp"

#include <cstdlib>

#include "net/header_value.hpp"
#include "runtime/unicode.hpp"

#ifndef QUILLOR_ACCOUNT_HOST
#error "QUILLOR_ACCOUNT_HOST is a build setting"
#endif

namespace quillor::auth {

std::string_view builtin_account_url() {
  // Static, so the returned view stays valid after the call.
  static const std::string url = std::string("https://") + QUILLOR_ACCOUNT_HOST;
  return url;
}

std::string resolve_account_base_url(const std::optional<std::string>& value,
                                     std::string_view builtin) {
  if (value && is_valid_utf8(*value) && !is_blank(*value)) return *value;
  return std::string(builtin);
}

std::string account_base_url_from_env() {
  const char* raw = std::getenv(kAccountUrlVariable);
  return resolve_account_base_url(raw ? std::optional<std::string>(raw) : std::nullopt,
                                  builtin_account_url());
}

Offload offload_to(Runtime& runtime) {
  Runtime* rt = &runtime;
  // A coroutine lambda reads rt from the closure, not from its own frame, so the returned function
  // and the runtime must both outlive the task.
  return [rt](std::function<Result<net::HttpResponse>()> job) -> Task<Result<net::HttpResponse>> {
    co_return co_await rt->run_blocking(std::move(job));
  };
}

ServiceClient::ServiceClient(std::shared_ptr<net::HttpClient> http,
                             std::chrono::milliseconds timeout, Offload offload)
    : http_(std::move(http)), timeout_(timeout), offload_(std::move(offload)) {}

Task<Result<net::HttpResponse>> ServiceClient::send(const std::string& base_url,
                                                    std::string_view path,
                                                    const net::HttpRequest& request) const {
  net::HttpRequest full = request;
  full.url = base_url + std::string(path);
  full.timeout = timeout_;
  full.redirects = net::Redirects::Refuse;
  full.body_failure = net::HttpRequest::BodyFailure::InResponse;
  net::HttpClient* http = http_.get();
  const net::HttpRequest* req = &full;
  // Raw pointers suffice because full stays in this suspended frame until the answer is back; the
  // client itself must outlive the task.
  std::function<Result<net::HttpResponse>()> job = [http, req] { return http->send(*req); };
  Result<net::HttpResponse> answer = Err("no answer");
  if (offload_) {
    answer = co_await offload_(std::move(job));
  } else {
    answer = job();
  }
  if (!answer) co_return Err(std::move(answer).error().context(kServiceUnreachable));
  co_return answer;
}

Result<net::HttpRequest> authorized(net::HttpRequest request, std::string_view token) {
  auto header = net::bearer_header(token);
  if (!header) return Err(std::move(header).error().context(kServiceUnreachable));
  request.headers.push_back(std::move(*header));
  return request;
}

net::HttpRequest json_post(std::string body) {
  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

}  // namespace quillor::auth
