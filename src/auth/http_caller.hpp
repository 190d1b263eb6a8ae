#pragma once
// Awaiting a request of the blocking HTTPS client from a task: the real caller runs it on the
// runtime's blocking pool so that no worker waits on the network; tests send inline to a fake.
//
// Thread contract: send() is awaited on the runtime's executor; the client must be thread-safe
// for concurrent requests.

#include <memory>

#include "net/http_client.hpp"
#include "runtime/result.hpp"
#include "runtime/runtime.hpp"

namespace quillor::auth {

class HttpCaller {
 public:
  virtual ~HttpCaller() = default;
  // `request` stays alive in the awaiting frame until the answer is there.
  virtual Task<Result<net::HttpResponse>> send(const net::HttpRequest& request) = 0;
};

// On the runtime's blocking pool; the runtime outlives every request. Without a client every
// request fails as unsent.
std::shared_ptr<HttpCaller> make_blocking_pool_caller(Runtime& runtime,
                                                      std::shared_ptr<net::HttpClient> client);

// On the awaiting task's thread (clients that answer at once, such as test fakes).
std::shared_ptr<HttpCaller> make_inline_caller(std::shared_ptr<net::HttpClient> client);

}  // namespace quillor::auth
