/*
 * Two ways to await the same blocking client call, chosen by the factory functions: one moves it
 * to the runtime's blocking pool, the other runs it in place. Both share ownership of the client
 * and answer an error when it is null.
 */
#include "auth/http_caller.hpp"

namespace quillor::auth {
namespace {

class BlockingPoolCaller final : public HttpCaller {
 public:
  BlockingPoolCaller(Runtime& runtime, std::shared_ptr<net::HttpClient> client)
      : runtime_(runtime), client_(std::move(client)) {}

  Task<Result<net::HttpResponse>> send(const net::HttpRequest& request) override {
    if (!client_) co_return Err("no HTTPS client");
    net::HttpClient* client = client_.get();
    // The job captures plain pointers, not owners. The request and this caller, whose client_
    // keeps the client alive, must therefore both outlive the await.
    const net::HttpRequest* r = &request;
    auto answer = co_await runtime_.run_blocking([client, r] { return client->send(*r); });
    co_return answer;
  }

 private:
  Runtime& runtime_;
  std::shared_ptr<net::HttpClient> client_;
};

class InlineCaller final : public HttpCaller {
 public:
  explicit InlineCaller(std::shared_ptr<net::HttpClient> client) : client_(std::move(client)) {}
  Task<Result<net::HttpResponse>> send(const net::HttpRequest& request) override {
    if (!client_) co_return Err("no HTTPS client");
    // Blocks the awaiting thread for as long as the client takes.
    co_return client_->send(request);
  }

 private:
  std::shared_ptr<net::HttpClient> client_;
};

}  // namespace

std::shared_ptr<HttpCaller> make_blocking_pool_caller(Runtime& runtime,
                                                      std::shared_ptr<net::HttpClient> client) {
  return std::make_shared<BlockingPoolCaller>(runtime, std::move(client));
}

std::shared_ptr<HttpCaller> make_inline_caller(std::shared_ptr<net::HttpClient> client) {
  return std::make_shared<InlineCaller>(std::move(client));
}

}  // namespace quillor::auth
