#pragma once
// A small web server on 127.0.0.1 for page tests: fixed pages by path, answered over plain HTTP
// (loopback hosts are accepted as the web application's address). Stops when destroyed.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  void set_html(const std::string& path, std::string html) { set_page(path, Page{.body = std::move(html)}); }

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // Paths requested so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quillor::testing
