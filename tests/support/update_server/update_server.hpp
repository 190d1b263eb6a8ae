#pragma once
// A small HTTPS server on 127.0.0.1 for update tests. Its certificate is made when it starts
// (self-signed for 127.0.0.1); `ca_file()` names the PEM file that clients trust
// (SSL_CERT_FILE). Serves fixed bodies by path; stops when destroyed.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_server.hpp"

namespace quillor::testing {

class UpdateServer {
 public:
  struct Route {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
  };

  explicit UpdateServer(const std::filesystem::path& work_dir);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void set_route(const std::string& path, Route route);
  std::string origin() const;  // "https://127.0.0.1:<port>"
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<std::string> requests() const;

 private:
  void answer(const HttpTestRequest& request, HttpTestConnection& conn);

  std::filesystem::path ca_file_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::unique_ptr<HttpTestServer> server_;  // last: it stops before the routes go
};

}  // namespace quillor::testing
