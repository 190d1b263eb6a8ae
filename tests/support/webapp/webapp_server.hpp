#pragma once
// A small web server on 127.0.0.1 for page tests: fixed pages by path, answered over plain HTTP
// (loopback hosts are accepted as the web application's address). Stops when destroyed.
//
// With `enable_activation` it also answers the web application's own routes that the bridge
// script calls: GET /api/dictate/activate?brief=1 gives {loggedIn, email} of the app's own
// session, and POST /api/dictate/activate {"code"} (same origin only) confirms the code for the
// signed-in user through the given function. Tests sign the app's user in and out with
// `sign_in`/`sign_out`, or by POST /test/session {"email"} / {"loggedIn":false}.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_test_server.hpp"

namespace quillor::testing {

class WebAppServer {
 public:
  struct Page {
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    int status = 200;
  };

  // Binds a port on 127.0.0.1 (an ephemeral one for 0) and starts serving.
  explicit WebAppServer(std::uint16_t port = 0);
  ~WebAppServer();
  WebAppServer(const WebAppServer&) = delete;
  WebAppServer& operator=(const WebAppServer&) = delete;

  void set_page(const std::string& path, Page page);
  void set_html(const std::string& path, std::string html) {
    set_page(path, Page{.body = std::move(html)});
  }

  // Confirms a user code for an email at the account service; false when refused.
  using Confirm = std::function<bool(const std::string& code, const std::string& email)>;
  void enable_activation(Confirm confirm);
  void sign_in(const std::string& email);
  void sign_out();
  // The codes that POST /api/dictate/activate received, in order.
  std::vector<std::string> activation_codes() const;

  std::uint16_t port() const { return server_->port(); }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // Paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void answer(const HttpTestRequest& request, HttpTestConnection& conn);
  std::optional<Page> app_route(const std::string& method, const std::string& path,
                                const std::string& origin_header, const std::string& body);

  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  Confirm confirm_;
  std::optional<std::string> user_;  // the app's signed-in user
  std::vector<std::string> activation_codes_;
  std::vector<std::string> requests_;
  std::unique_ptr<HttpTestServer> server_;  // last: it stops before the pages go
};

}  // namespace quillor::testing
