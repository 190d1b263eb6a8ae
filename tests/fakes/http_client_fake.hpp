#pragma once
// A scripted HttpClient: every request is recorded, and answered by the test's handler (or, with
// none set, by the queued answers in order; an empty queue answers a send failure). Thread-safe.

#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "net/http_client.hpp"

namespace quillor::fakes {

class HttpClientFake final : public net::HttpClient {
 public:
  using Handler = std::function<Result<net::HttpResponse>(const net::HttpRequest&)>;

  Result<net::HttpResponse> send(const net::HttpRequest& request) override {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      handler = handler_;
      if (!handler) {
        if (queue_.empty()) return Err("connection refused");
        auto next = std::move(queue_.front());
        queue_.pop_front();
        return next;
      }
    }
    return handler(request);
  }

  void set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void push(Result<net::HttpResponse> answer) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(answer));
  }
  void push(long status, std::string body) {
    push(Result<net::HttpResponse>(answer(status, std::move(body))));
  }
  static net::HttpResponse answer(long status, std::string body) {
    net::HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  std::deque<Result<net::HttpResponse>> queue_;
  std::vector<net::HttpRequest> requests_;
};

}  // namespace quillor::fakes
