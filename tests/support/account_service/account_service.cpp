#include "account_service.hpp"

// Replies and requests name only the members that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quillor::testing {
namespace {

void fail(const char* what) {
  throw std::runtime_error(std::string("account service: ") + what);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string base64url(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(abc[(bits >> count) & 63u]);
    }
  }
  if (count > 0) out.push_back(abc[(bits << (6 - count)) & 63u]);
  return out;
}

// One accepted connection, plain or TLS.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  ~Connection() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  long read(char* buf, int size) {
    pollfd pfd{fd, POLLIN, 0};
    if (!(ssl && SSL_pending(ssl) > 0) && ::poll(&pfd, 1, 5000) <= 0) return -1;
    if (ssl) return SSL_read(ssl, buf, size);
    return ::recv(fd, buf, static_cast<std::size_t>(size), 0);
  }
  bool write(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const long n = ssl ? SSL_write(ssl, data.data() + sent, static_cast<int>(data.size() - sent))
                         : ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
};

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

std::string json_text(const nlohmann::json& j) {
  return j.dump();
}

}  // namespace

std::optional<std::string> AccountService::Request::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return std::nullopt;
}

AccountService::AccountService(Transport transport, const std::filesystem::path& work_dir)
    : transport_(transport) {
  if (transport_ == Transport::Https) {
    std::filesystem::create_directories(work_dir);
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert, key, EVP_sha256())) fail("sign");
    ca_file_ = work_dir / "account-ca.pem";
    FILE* f = std::fopen(ca_file_.c_str(), "w");
    if (!f) fail("ca file");
    PEM_write_X509(f, cert);
    std::fclose(f);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    ctx_ = ctx;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0)
    fail("bind");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

AccountService::~AccountService() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& t : connections_) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string AccountService::base_url() const {
  return std::string(transport_ == Transport::Https ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

void AccountService::script(const std::string& method, const std::string& path, Reply reply,
                            int times) {
  std::lock_guard lock(mutex_);
  scripts_[method + " " + path] = Scripted{std::move(reply), times};
}

void AccountService::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

bool AccountService::confirm(const std::string& user_code, const std::string& email) {
  std::lock_guard lock(mutex_);
  for (auto& d : devices_) {
    if (d.user_code == user_code) {
      d.email = email;
      return true;
    }
  }
  return false;
}

std::vector<std::string> AccountService::user_codes() const {
  std::lock_guard lock(mutex_);
  return issued_user_codes_;
}

std::string AccountService::make_access_token(const std::string& email) {
  const nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  const nlohmann::json claims = {{"email", email}, {"sub", "user-" + email}};
  return base64url(header.dump()) + "." + base64url(claims.dump()) + ".test-signature";
}

std::string AccountService::issue_token(const std::string& email) {
  const std::string token = make_access_token(email);
  std::lock_guard lock(mutex_);
  tokens_[token] = email;
  return token;
}

void AccountService::revoke(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.erase(token);
}

void AccountService::set_sync_copy(const std::string& kind, const std::string& body) {
  std::lock_guard lock(mutex_);
  sync_copies_[kind] = body;
}

std::optional<std::string> AccountService::sync_copy(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  const auto it = sync_copies_.find(kind);
  if (it == sync_copies_.end()) return std::nullopt;
  return it->second;
}

std::vector<AccountService::Request> AccountService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<AccountService::Request> AccountService::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

bool AccountService::wait_for_requests(const std::string& path, std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_) {
      if (r.target.substr(0, r.target.find('?')) == path) ++n;
    }
    return n >= count;
  });
}

bool AccountService::wait_or_stop(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return !stop_;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, d, [&] { return stop_.load(); });
  return !stop_;
}

void AccountService::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void AccountService::handle(int fd) {
  Connection conn;
  conn.fd = fd;
  if (ctx_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) return;
  }
  std::string data;
  char buf[8192];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 65536) return;
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
  }
  Request request;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  while (line_end != std::string::npos && line_end < head.size()) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
    if (lower(line.substr(0, colon)) == "content-length")
      content_length = std::strtoul(value.c_str(), nullptr, 10);
  }
  request.body = data.substr(head_end + 4);
  while (request.body.size() < content_length) {
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return;
    request.body.append(buf, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  const Reply reply = answer(request);
  if (!wait_or_stop(reply.delay)) return;
  std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                         "\r\nConnection: close\r\n";
  if (reply.status != 204) {
    response += "Content-Type: " + reply.content_type +
                "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
  }
  for (const auto& [name, value] : reply.headers) response += name + ": " + value + "\r\n";
  response += "\r\n";
  if (!conn.write(response)) return;
  if (!wait_or_stop(reply.body_delay)) return;
  if (reply.status != 204) conn.write(reply.body);
}

AccountService::Reply AccountService::answer(const Request& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  std::lock_guard lock(mutex_);
  if (auto it = scripts_.find(request.method + " " + path); it != scripts_.end()) {
    Reply reply = it->second.reply;
    if (it->second.times_left > 0 && --it->second.times_left == 0) scripts_.erase(it);
    return reply;
  }
  auto bearer_email = [&]() -> std::optional<std::string> {
    const auto auth = request.header("Authorization");
    if (!auth || auth->rfind("Bearer ", 0) != 0) return std::nullopt;
    const auto it = tokens_.find(auth->substr(7));
    if (it == tokens_.end()) return std::nullopt;
    return it->second;
  };
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (request.method == "POST" && path == "/v1/device/start") {
    const int id = next_id_++;
    char user_code[32];
    std::snprintf(user_code, sizeof user_code, "QUIL-%04d", id);
    Device d{"device-" + std::to_string(id), user_code, std::nullopt};
    devices_.push_back(d);
    issued_user_codes_.push_back(d.user_code);
    return Reply{.body = json_text({{"deviceCode", d.device_code},
                                    {"userCode", d.user_code},
                                    {"verificationUri", base_url() + "/activate"},
                                    {"expiresIn", 600},
                                    {"interval", 2}})};
  }
  if (request.method == "POST" && path == "/v1/device/poll") {
    const std::string code =
        body.is_object() && body.contains("deviceCode") && body["deviceCode"].is_string()
            ? body["deviceCode"].get<std::string>()
            : std::string();
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->device_code != code) continue;
      if (!it->email) return Reply{.body = R"({"status":"pending"})"};
      const std::string token = make_access_token(*it->email);
      tokens_[token] = *it->email;
      const std::string refresh = "refresh-" + it->device_code;
      devices_.erase(it);
      return Reply{
          .body = json_text({{"status", "ok"}, {"accessToken", token}, {"refreshToken", refresh}})};
    }
    return Reply{.body = R"({"status":"expired"})"};
  }
  if (request.method == "POST" && path == "/v1/session/logout") {
    if (const auto auth = request.header("Authorization"); auth && auth->rfind("Bearer ", 0) == 0)
      tokens_.erase(auth->substr(7));
    return Reply{.status = 204};
  }
  if (request.method == "GET" && path == "/v1/profile") {
    if (auto email = bearer_email()) return Reply{.body = json_text({{"email", *email}})};
    return Reply{.status = 401, .body = R"({"error":"unauthorized"})"};
  }
  if (request.method == "GET" && path == "/v1/session/check") {
    if (bearer_email()) return Reply{.body = R"({"active":true})"};
    return Reply{.status = 401, .body = R"({"error":"unauthorized"})"};
  }
  if (path.rfind("/v1/sync/", 0) == 0 && (request.method == "GET" || request.method == "PUT")) {
    if (!bearer_email()) return Reply{.status = 401, .body = R"({"error":"unauthorized"})"};
    const std::string kind = path.substr(9);
    if (request.method == "PUT") {
      // A copy whose version is not above the stored one loses: the stored copy comes back.
      const auto it = sync_copies_.find(kind);
      if (it != sync_copies_.end() && body.is_object() && body.contains("version")) {
        const nlohmann::json stored = nlohmann::json::parse(it->second, nullptr, false);
        if (stored.is_object() && stored.contains("version") && stored["version"].is_number() &&
            body["version"].is_number() && !(body["version"] > stored["version"])) {
          return Reply{.status = 409, .body = it->second};
        }
      }
      sync_copies_[kind] = request.body;
      return Reply{.body = R"({"ok":true})"};
    }
    const auto it = sync_copies_.find(kind);
    if (it == sync_copies_.end()) return Reply{.status = 404, .body = R"({"error":"not found"})"};
    return Reply{.body = it->second};
  }
  if (request.method == "POST" && path.rfind("/test/sync/", 0) == 0) {
    // A list put from outside any desktop: stored one version above the copy held, so that every
    // desktop takes it on its next pass.
    if (!body.is_array()) return Reply{.status = 400, .body = R"({"error":"a JSON array"})"};
    const std::string kind = path.substr(11);
    std::uint64_t version = 0;
    if (const auto it = sync_copies_.find(kind); it != sync_copies_.end()) {
      const nlohmann::json stored = nlohmann::json::parse(it->second, nullptr, false);
      if (stored.is_object() && stored.contains("version") &&
          stored["version"].is_number_unsigned())
        version = stored["version"].get<std::uint64_t>();
    }
    nlohmann::ordered_json envelope;
    envelope["version"] = version + 1;
    envelope["data"] = body;
    sync_copies_[kind] = envelope.dump();
    return Reply{.body = sync_copies_[kind]};
  }
  if (request.method == "POST" && path == "/test/issue") {
    if (!body.is_object() || !body.contains("email") || !body["email"].is_string())
      return Reply{.status = 400, .body = R"({"error":"an email"})"};
    const std::string email = body["email"].get<std::string>();
    const std::string token = make_access_token(email);
    tokens_[token] = email;
    return Reply{.body = json_text({{"accessToken", token}, {"refreshToken", "refresh-" + email}})};
  }
  if (request.method == "POST" && path == "/test/confirm") {
    const bool ok = body.is_object() && body.contains("code") && body["code"].is_string() &&
                    body.contains("email") && body["email"].is_string();
    if (ok) {
      for (auto& d : devices_) {
        if (d.user_code == body["code"].get<std::string>()) {
          d.email = body["email"].get<std::string>();
          return Reply{.body = R"({"confirmed":true})"};
        }
      }
    }
    return Reply{.status = 404, .body = R"({"confirmed":false})"};
  }
  return Reply{.status = 404, .body = R"({"error":"not found"})"};
}

}  // namespace quillor::testing
