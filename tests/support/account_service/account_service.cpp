#include "account_service.hpp"

// Replies and requests name only the members that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace quillor::testing {
namespace {

// Encodes without "=" padding, as JWT segments require. For "Ma" the 16 bits 01001101 01100001
// split into 010011, 010110 and 0001, the last filled up to 000100, giving "TWE".
std::string base64url(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : bytes) {
    // Old bits may fall off the top: at most 4 are left over from earlier bytes, so only the low
    // 12 matter.
    bits = (bits << 8) | static_cast<unsigned char>(c);
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(abc[(bits >> count) & 63u]);
    }
  }
  // 2 or 4 bits can remain; they are shifted left so that zeros fill the last character.
  if (count > 0) out.push_back(abc[(bits << (6 - count)) & 63u]);
  return out;
}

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
    // Other codes, such as the 409 of a sync conflict, get a generic phrase; HTTP clients go by
    // the number.
    default:
      return "Status";
  }
}

// The json parameter lets callers pass a brace list directly.
std::string json_text(const nlohmann::json& j) {
  return j.dump();
}

}  // namespace

AccountService::AccountService(Transport transport, const std::filesystem::path& work_dir) {
  HttpTestServer::Options options;
  if (transport == Transport::Https) {
    ca_file_ = work_dir / "account-ca.pem";
    options.ca_file = ca_file_;
  }
  // A handler may sleep through a scripted delay, so each connection needs its own thread or one
  // slow reply would hold up the others.
  options.concurrency = HttpTestServer::Concurrency::thread_per_connection;
  server_ = std::make_unique<HttpTestServer>(
      options, [this](const Request& request, HttpTestConnection& conn) { handle(request, conn); });
}

AccountService::~AccountService() {
  {
    // Setting the flag under the mutex means a waiter cannot check it, miss the notification and
    // then sleep for its full delay. The lock is released before the server is reset because
    // running handlers still need it.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  server_.reset();
}

std::string AccountService::base_url() const {
  return server_->origin();
}

void AccountService::script(const std::string& method, const std::string& path, Reply reply,
                            int times) {
  std::lock_guard lock(mutex_);
  // A new script for the same route replaces the old one together with its remaining count. Keys
  // look like "GET /v1/profile".
  scripts_[method + " " + path] = Scripted{std::move(reply), times};
}

void AccountService::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

// A device leaves the list when a poll redeems it, so a code that has already signed in also gives
// false. Confirming again before that poll replaces the email.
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
  // Kept apart from devices_, so codes stay listed after their device is redeemed.
  return issued_user_codes_;
}

// The result depends on the email alone: two sign-ins for one email share a token, and revoking it
// ends both. The last segment is fixed text, not a real signature.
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

void AccountService::set_account_sync_copy(const std::string& email, const std::string& kind,
                                           const std::string& body) {
  std::lock_guard lock(mutex_);
  account_copies_[email][kind] = body;
}

std::optional<std::string> AccountService::account_sync_copy(const std::string& email,
                                                             const std::string& kind) const {
  std::lock_guard lock(mutex_);
  const auto account = account_copies_.find(email);
  if (account == account_copies_.end()) return std::nullopt;
  const auto it = account->second.find(kind);
  if (it == account->second.end()) return std::nullopt;
  return it->second;
}

void AccountService::on_request(const std::string& method, const std::string& path,
                                std::function<void()> hook, int times) {
  std::lock_guard lock(mutex_);
  hooks_[method + " " + path] = Hook{std::move(hook), times};
}

std::vector<AccountService::Request> AccountService::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while connection threads go on recording.
  return requests_;
}

std::vector<AccountService::Request> AccountService::requests_to(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : requests_) {
    // Without a "?" find gives npos and substr keeps the whole target; "/v1/profile?x=1" is cut to
    // "/v1/profile".
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

// Counts every matching request since the service started, including those before the call, and
// returns false if the timeout passes first.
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

// Returns true when the delay has passed and false when the service is stopping, in which case the
// handler gives up its reply.
bool AccountService::wait_or_stop(std::chrono::milliseconds d) const {
  if (d.count() <= 0) return !stop_;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, d, [&] { return stop_.load(); });
  return !stop_;
}

void AccountService::handle(const Request& request, HttpTestConnection& conn) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  changed_.notify_all();
  std::function<void()> hook;
  {
    const std::string key =
        request.method + " " + request.target.substr(0, request.target.find('?'));
    std::lock_guard lock(mutex_);
    if (auto it = hooks_.find(key); it != hooks_.end()) {
      hook = it->second.run;
      if (--it->second.times_left <= 0) hooks_.erase(it);
    }
  }
  if (hook) hook();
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
    const auto email = bearer_email();
    if (!email) return Reply{.status = 401, .body = R"({"error":"unauthorized"})"};
    const std::string kind = path.substr(9);
    const auto own = account_copies_.find(*email);
    auto& copies = own != account_copies_.end() ? own->second : sync_copies_;
    if (request.method == "PUT") {
      // A copy whose version is not above the stored one loses: the stored copy comes back.
      const auto it = copies.find(kind);
      if (it != copies.end() && body.is_object() && body.contains("version")) {
        const nlohmann::json stored = nlohmann::json::parse(it->second, nullptr, false);
        if (stored.is_object() && stored.contains("version") && stored["version"].is_number() &&
            body["version"].is_number() && !(body["version"] > stored["version"])) {
          return Reply{.status = 409, .body = it->second};
        }
      }
      copies[kind] = request.body;
      return Reply{.body = R"({"ok":true})"};
    }
    const auto it = copies.find(kind);
    if (it == copies.end()) return Reply{.status = 404, .body = R"({"error":"not found"})"};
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
