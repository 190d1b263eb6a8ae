/*
 * Answers HTTPS requests with fixed bodies looked up by path. Requests arrive on the
 * HttpTestServer thread while the test sets routes or reads the log, so mutex_ guards both.
 */
#include "update_server.hpp"

namespace quillor::testing {

UpdateServer::UpdateServer(const std::filesystem::path& work_dir)
    : ca_file_(work_dir / "update-ca.pem") {
  HttpTestServer::Options options;
  options.ca_file = ca_file_;
  options.backlog = 16;
  server_ = std::make_unique<HttpTestServer>(
      options,
      [this](const HttpTestRequest& request, HttpTestConnection& conn) { answer(request, conn); });
}

UpdateServer::~UpdateServer() {
  server_.reset();
}

void UpdateServer::set_route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::string UpdateServer::origin() const {
  return server_->origin();
}

std::vector<std::string> UpdateServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void UpdateServer::answer(const HttpTestRequest& request, HttpTestConnection& conn) {
  Route route{404, "text/plain", "not found"};
  {
    std::lock_guard lock(mutex_);
    // The log keeps the query but the lookup drops it: "/a?v=1" is recorded whole and served by
    // the route "/a".
    requests_.push_back(request.target);
    auto it = routes_.find(request.path());
    // Copied, so the lock is not held while a slow client takes the response.
    if (it != routes_.end()) route = it->second;
  }
  conn.write("HTTP/1.1 " + std::to_string(route.status) + " X\r\nContent-Type: " +
             route.content_type + "\r\nContent-Length: " + std::to_string(route.body.size()) +
             "\r\nConnection: close\r\n\r\n" + route.body);
}

}  // namespace quillor::testing
