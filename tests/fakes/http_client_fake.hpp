#pragma once
// A scriptable HTTPS client: each request is recorded and answered by the test's handler (by
// default 404 with an empty body). Thread-safe.

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace quillor::fakes {

class HttpClientFake final : public net::HttpClient {
 public:
  using Handler = std::function<Result<net::HttpResponse>(const net::HttpRequest&)>;

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  Result<net::HttpResponse> send(const net::HttpRequest& request) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
    }
    if (!handler) return net::HttpResponse{404, {}, {}};
    return handler(request);
  }

  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

  static net::HttpResponse answer(long status, std::string body = {}) {
    return net::HttpResponse{status, {}, std::move(body)};
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<net::HttpRequest> requests_;
};

}  // namespace quillor::fakes
