#pragma once
// A local account service on 127.0.0.1 for account and sync tests, over HTTP or HTTPS (a CA and
// a certificate for 127.0.0.1 made when it starts; clients trust `ca_file()` via SSL_CERT_FILE).
//
// By default it answers the device sign-in as a real service would: device start issues a device
// code and a user code, polls answer "pending" until the user code is confirmed for an email
// (by `confirm`, or POST /test/confirm {"code","email"} for the web app program), then "ok" with
// a dotted access token whose second segment carries the "email" claim. The profile, session
// check and logout answer for issued tokens. For programs outside the test, POST /test/issue
// {"email"} issues a token as a finished sign-in would and answers {"accessToken",
// "refreshToken"}, and POST /test/sync/{kind} with a JSON array stores that list one version above
// the stored copy and answers the new copy. Any route can be scripted per test with its status,
// body and delays. Every request is recorded with its headers and body. Each connection gets its
// own thread; everything stops when the service is destroyed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_test_server.hpp"

namespace quillor::testing {

class AccountService {
 public:
  enum class Transport { Http, Https };

  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};                        // before the head
    std::chrono::milliseconds body_delay{0};                   // between the head and the body
    std::vector<std::pair<std::string, std::string>> headers;  // further header lines
  };

  using Request = HttpTestRequest;

  // `work_dir` receives the CA file (Https only).
  explicit AccountService(Transport transport = Transport::Http,
                          const std::filesystem::path& work_dir = {});
  ~AccountService();
  AccountService(const AccountService&) = delete;
  AccountService& operator=(const AccountService&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::uint16_t port() const { return server_->port(); }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Answers `method path` (path without query) with `reply` from now on, `times` times (0: for
  // good), instead of the built-in behaviour.
  void script(const std::string& method, const std::string& path, Reply reply, int times = 0);
  void clear_scripts();

  // Confirms a user code for an email; false when no such code was issued.
  bool confirm(const std::string& user_code, const std::string& email);
  // The user codes issued so far, in order.
  std::vector<std::string> user_codes() const;
  // A dotted token for `email` as this service issues them.
  static std::string make_access_token(const std::string& email);
  // Issues a token for `email` as a finished device sign-in would; `revoke` ends its session.
  std::string issue_token(const std::string& email);
  void revoke(const std::string& token);

  // The stored copy of a sync kind ("settings", "snippets", "wordlist"): GET /v1/sync/{kind}
  // answers it (404 while none), an accepted PUT replaces it. Both need an issued token.
  void set_sync_copy(const std::string& kind, const std::string& body);
  std::optional<std::string> sync_copy(const std::string& kind) const;
  // An account with copies of its own: the sync requests with its tokens read and replace
  // these, never the shared ones (another account's).
  void set_account_sync_copy(const std::string& email, const std::string& kind,
                             const std::string& body);
  std::optional<std::string> account_sync_copy(const std::string& email,
                                               const std::string& kind) const;

  // Runs `hook` on the connection's thread when a request `method path` arrives, after it is
  // recorded and before it is answered (scripted or built in), for the next `times` such
  // requests. A test holds a request there until the moment it wants the answer to go.
  void on_request(const std::string& method, const std::string& path, std::function<void()> hook,
                  int times = 1);

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  // Waits until `count` requests to `path` were recorded or `timeout` passed.
  bool wait_for_requests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout) const;

 private:
  struct Scripted {
    Reply reply;
    int times_left;  // 0: for good
  };
  struct Device {
    std::string device_code;
    std::string user_code;
    std::optional<std::string> email;  // set by confirm
  };

  void handle(const Request& request, HttpTestConnection& conn);
  Reply answer(const Request& request);
  bool wait_or_stop(std::chrono::milliseconds d) const;

  std::filesystem::path ca_file_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, Scripted> scripts_;
  std::vector<Device> devices_;
  std::vector<std::string> issued_user_codes_;
  std::map<std::string, std::string> tokens_;       // access token -> email
  std::map<std::string, std::string> sync_copies_;  // kind -> envelope text
  // email -> kind -> envelope text
  std::map<std::string, std::map<std::string, std::string>> account_copies_;
  struct Hook {
    std::function<void()> run;
    int times_left;
  };
  std::map<std::string, Hook> hooks_;  // "METHOD path"
  std::vector<Request> requests_;
  int next_id_ = 1;
  std::unique_ptr<HttpTestServer> server_;  // last: it stops before what its threads use goes
};

}  // namespace quillor::testing
