#pragma once
// The core of the local HTTP(S) test servers (account service, update service, web app): a
// listening socket on 127.0.0.1, an optional TLS context with a certificate made at start, the
// accept loop, and one request read per connection. Each server answers with its own routes.
// Stops when destroyed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_st SSL;

namespace quillor::testing {

struct HttpTestRequest {
  std::string method;
  std::string target;  // as sent, query included
  // Names as sent, values exactly as sent after ": " (trailing blanks kept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// One accepted connection, plain or TLS.
class HttpTestConnection {
 public:
  HttpTestConnection(int fd, SSL* ssl, std::chrono::milliseconds read_wait)
      : fd_(fd), ssl_(ssl), read_wait_(read_wait) {}
  ~HttpTestConnection();
  HttpTestConnection(const HttpTestConnection&) = delete;
  HttpTestConnection& operator=(const HttpTestConnection&) = delete;

  // Some bytes, waiting up to the server's read wait; 0 or less when none came.
  long read(char* buf, int size);
  bool write(std::string_view data);

 private:
  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds read_wait_;
};

class HttpTestServer {
 public:
  enum class Concurrency { one_at_a_time, thread_per_connection };
  struct Options {
    std::uint16_t port = 0;  // 0: an ephemeral one
    // HTTPS with a self-signed certificate for 127.0.0.1 made at start, its PEM written here;
    // none: plain HTTP.
    std::optional<std::filesystem::path> ca_file;
    Concurrency concurrency = Concurrency::one_at_a_time;
    std::chrono::milliseconds read_wait{5000};
    std::size_t max_body = static_cast<std::size_t>(-1);
    int backlog = 64;
  };
  // Called once per request that was read whole, on the server's thread or the connection's.
  using Handler = std::function<void(const HttpTestRequest&, HttpTestConnection&)>;

  // Throws std::runtime_error when the server cannot start.
  HttpTestServer(Options options, Handler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://…".
  std::string origin() const;

 private:
  void serve();
  void handle(int fd);

  Options options_;
  Handler handler_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex connections_mutex_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

// The "--flag value" arguments of a test-server program: each flag of `flags` sets its string,
// --exit-after its seconds. Answers the usage error, or none.
std::optional<std::string> read_program_flags(const std::vector<std::string>& args,
                                              const std::map<std::string, std::string*>& flags,
                                              long& exit_after);

// The main loop of a test-server program: writes `line` to `port_file` (through a temporary file,
// so a reader never sees half of it) and "serving <line>" to standard output, then runs until
// SIGINT or SIGTERM or until `exit_after` has passed, calling `tick` every 50 ms. Answers false
// when the port file cannot be written.
bool run_test_server_program(const std::string& port_file, const std::string& line,
                             std::chrono::seconds exit_after, const std::function<void()>& tick);

}  // namespace quillor::testing
