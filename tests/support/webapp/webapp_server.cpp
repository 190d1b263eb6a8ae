/*
 * Serves pages stored by the test and, once a Confirm is set, a small sign-in and activation API
 * that takes precedence over them. For each request answer() records the target, picks the stored
 * page or a 404, then lets app_route() replace it. The test's calls and the server's thread share
 * their state under mutex_, which is released before the Confirm runs and before the response is
 * written.
 */
#include "webapp_server.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace quillor::testing {

WebAppServer::WebAppServer(std::uint16_t port) {
  HttpTestServer::Options options;
  options.port = port;
  // Connections are served one at a time here, so a client that sends nothing holds up the next
  // for no longer than this wait.
  options.read_wait = std::chrono::milliseconds(2000);
  options.max_body = 65536;
  server_ = std::make_unique<HttpTestServer>(
      options,
      [this](const HttpTestRequest& request, HttpTestConnection& conn) { answer(request, conn); });
}

WebAppServer::~WebAppServer() {
  server_.reset();
}

void WebAppServer::set_page(const std::string& path, Page page) {
  std::lock_guard lock(mutex_);
  pages_[path] = std::move(page);
}

std::string WebAppServer::origin() const {
  return server_->origin();
}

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
    // Without a Confirm none of these routes exist, /test/session included, and answer() keeps its
    // stored page or 404.
    if (!confirm_) return std::nullopt;
    // Copied so that it can run without the lock; mutex_ is not recursive, and a Confirm that
    // called back into this object would otherwise deadlock.
    confirm = confirm_;
    user = user_;
  }
  // With exceptions off, an empty or malformed body gives a discarded value whose is_object() is
  // false, so it takes the 400 or the sign-out path below instead of throwing.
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
      // Recorded before the Confirm decides, so activation_codes() also lists the codes it
      // refuses.
      std::lock_guard lock(mutex_);
      activation_codes_.push_back(code);
    }
    const bool ok = confirm(code, *user);
    return json_page(ok ? 200 : 404, {{"ok", ok}});
  }
  if (path == "/test/session" && method == "POST") {
    std::lock_guard lock(mutex_);
    // A string "email" signs that user in; any other body, an empty one included, signs out.
    if (parsed.is_object() && parsed.contains("email") && parsed["email"].is_string())
      user_ = parsed["email"].get<std::string>();
    else
      user_.reset();
    return json_page(200, {{"loggedIn", user_.has_value()}});
  }
  return std::nullopt;
}

void WebAppServer::answer(const HttpTestRequest& request, HttpTestConnection& conn) {
  const std::string path = request.path();
  // The last Origin field counts, without the blanks before its value.
  std::string origin_header;
  for (const auto& [name, value] : request.headers) {
    std::string lowered = name;
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For a value of blanks only the search gives npos, which min turns into the value's length,
    // so substr returns an empty string instead of throwing.
    if (lowered == "origin")
      origin_header = value.substr(std::min(value.find_first_not_of(' '), value.size()));
  }
  Page page{.content_type = "text/plain", .body = "not found", .status = 404};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.target);
    auto it = pages_.find(path);
    if (it != pages_.end()) page = it->second;
  }
  // A page set for the same path is replaced only when app_route() handles that method too.
  if (auto routed = app_route(request.method, path, origin_header, request.body))
    page = std::move(*routed);
  conn.write("HTTP/1.1 " + std::to_string(page.status) + " X\r\nContent-Type: " +
             page.content_type + "\r\nContent-Length: " + std::to_string(page.body.size()) +
             "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page.body);
}

}  // namespace quillor::testing
