#include "webapp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quillor::testing {

WebAppServer::WebAppServer(std::uint16_t port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

WebAppServer::~WebAppServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

void WebAppServer::set_page(const std::string& path, Page page) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(page);
}

std::string WebAppServer::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> WebAppServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void WebAppServer::enable_activation(Confirm confirm) {
  std::lock_guard lock(mutex_);
  confirm_ = std::move(confirm);
}

void WebAppServer::sign_in(const std::string& email) {
  std::lock_guard lock(mutex_);
  user_ = email;
}

void WebAppServer::sign_out() {
  std::lock_guard lock(mutex_);
  user_.reset();
}

std::vector<std::string> WebAppServer::activation_codes() const {
  std::lock_guard lock(mutex_);
  return activation_codes_;
}

std::optional<WebAppServer::Page> WebAppServer::app_route(const std::string& method,
                                                          const std::string& path,
                                                          const std::string& origin_header,
                                                          const std::string& body) {
  auto json_page = [](int status, const nlohmann::json& j) {
    return Page{.content_type = "application/json", .body = j.dump(), .status = status};
  };
  Confirm confirm;
  std::optional<std::string> user;
  {
    std::lock_guard lock(mutex_);
    if (!confirm_) return std::nullopt;
    confirm = confirm_;
    user = user_;
  }
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (path == "/api/dictate/activate" && method == "GET") {
    nlohmann::json brief = {{"loggedIn", user.has_value()}};
    if (user) brief["email"] = *user;
    return json_page(200, brief);
  }
  if (path == "/api/dictate/activate" && method == "POST") {
    // Only the app's own pages may confirm a device for its user.
    if (origin_header != origin()) return json_page(403, {{"error", "forbidden"}});
    if (!user) return json_page(401, {{"error", "not signed in"}});
    if (!parsed.is_object() || !parsed.contains("code") || !parsed["code"].is_string())
      return json_page(400, {{"error", "bad request"}});
    const std::string code = parsed["code"].get<std::string>();
    {
      std::lock_guard lock(mutex_);
      activation_codes_.push_back(code);
    }
    const bool ok = confirm(code, *user);
    return json_page(ok ? 200 : 404, {{"ok", ok}});
  }
  if (path == "/test/session" && method == "POST") {
    std::lock_guard lock(mutex_);
    if (parsed.is_object() && parsed.contains("email") && parsed["email"].is_string())
      user_ = parsed["email"].get<std::string>();
    else
      user_.reset();
    return json_page(200, {{"loggedIn", user_.has_value()}});
  }
  return std::nullopt;
}

void WebAppServer::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void WebAppServer::answer(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    request.append(buf, static_cast<std::size_t>(n));
  }
  const auto sp1 = request.find(' ');
  const auto sp2 = request.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string method = request.substr(0, sp1);
  const std::string path = target.substr(0, target.find('?'));
  // Header fields the app routes need, and the body by its length.
  const auto head_end = request.find("\r\n\r\n");
  if (head_end == std::string::npos) return;
  std::string origin_header;
  std::size_t content_length = 0;
  for (std::size_t pos = request.find("\r\n"); pos < head_end;) {
    const std::size_t next = request.find("\r\n", pos + 2);
    const std::string line = request.substr(pos + 2, next - pos - 2);
    pos = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "origin") origin_header = value;
    if (name == "content-length") content_length = std::strtoul(value.c_str(), nullptr, 10);
  }
  std::string body = request.substr(head_end + 4);
  while (body.size() < content_length && body.size() < 65536) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    body.append(buf, static_cast<std::size_t>(n));
  }
  Page page{.content_type = "text/plain", .body = "not found", .status = 404};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(target);
    auto it = pages_.find(path);
    if (it != pages_.end()) page = it->second;
  }
  if (auto routed = app_route(method, path, origin_header, body)) page = std::move(*routed);
  std::string response = "HTTP/1.1 " + std::to_string(page.status) + " X\r\nContent-Type: " +
                         page.content_type + "\r\nContent-Length: " + std::to_string(page.body.size()) +
                         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page.body;
  std::size_t sent = 0;
  while (sent < response.size()) {
    const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace quillor::testing
