/*
 * Accepts loopback connections on one thread, reads a single request from each and passes it to
 * the handler, which writes the raw response itself. The constructor binds and listens before it
 * starts that thread, so port() and origin() are usable as soon as it returns. serve() gives each
 * accepted descriptor to handle(), inline or on a new thread, and the HttpTestConnection made
 * there owns the descriptor and its TLS session until the handler returns. The destructor raises
 * stop_, joins the threads and only then releases the socket and the TLS context.
 */
#include "http_test_server.hpp"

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

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>

namespace quillor::testing {
namespace {

// Compared before each read, so the bytes collected may pass it by up to one read buffer before
// the request is dropped.
constexpr std::size_t kMaxHead = 65536;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("HTTP test server: ") + what);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A P-256 key and a self-signed CA certificate for 127.0.0.1, valid from an hour ago for a day;
// the certificate is written to `ca_file`.
SSL_CTX* make_tls_context(const std::filesystem::path& ca_file) {
  if (ca_file.has_parent_path()) std::filesystem::create_directories(ca_file.parent_path());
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
  // Subject and issuer are the same certificate, because it signs itself.
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, the dates and the extensions, so it comes after all of them.
  if (!X509_sign(cert, key, EVP_sha256())) fail("sign");
  FILE* f = std::fopen(ca_file.c_str(), "w");
  if (!f) fail("ca file");
  PEM_write_X509(f, cert);
  std::fclose(f);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and the key, so these two can be
  // released.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// The request line, the header fields and the body by its Content-Length (up to `max_body`).
std::optional<HttpTestRequest> read_request(HttpTestConnection& conn, std::size_t max_body) {
  std::string data;
  char buf[8192];
  std::size_t head_end;
  // Searches everything received so far, so a blank line split between two reads is still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return std::nullopt;
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  HttpTestRequest request;
  const std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  // "GET /a?x=1 HTTP/1.1" gives sp1 = 3 and sp2 = 10, hence the six-character target "/a?x=1".
  // With no space at all, sp1 + 1 wraps to 0 and the second search finds nothing either.
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t content_length = 0;
  // line_end stands on the line break before the next field. The last field has no break after it,
  // as `head` stops short of the blank line, so it runs to the end and npos ends the loop.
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
    // Text that does not start with a number gives 0, and when the field is repeated the last one
    // counts.
    if (lower(line.substr(0, colon)) == "content-length")
      content_length = std::strtoul(value.c_str(), nullptr, 10);
  }
  request.body = data.substr(head_end + 4);
  // Starts from the body bytes that came along with the head. Reaching max_body ends the loop
  // without failing the request, so the handler gets a longer body cut short; a client that closes
  // or stalls before that has its request dropped.
  while (request.body.size() < content_length && request.body.size() < max_body) {
    const long n = conn.read(buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    request.body.append(buf, static_cast<std::size_t>(n));
  }
  return request;
}

// The type the language lets a signal handler write; the main loop polls it.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
  g_stop = 1;
}

}  // namespace

std::optional<std::string> HttpTestRequest::header(std::string_view name) const {
  const std::string want = lower(name);
  for (const auto& [n, v] : headers) {
    if (lower(n) == want) return v;
  }
  return std::nullopt;
}

HttpTestConnection::~HttpTestConnection() {
  // SSL_shutdown sends its closing message over the descriptor, so TLS ends before the close.
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (fd_ >= 0) ::close(fd_);
}

long HttpTestConnection::read(char* buf, int size) {
  pollfd pfd{fd_, POLLIN, 0};
  // Decrypted bytes may already wait inside the TLS object, where poll cannot see them; without
  // the SSL_pending check the read could time out with data at hand.
  if (!(ssl_ && SSL_pending(ssl_) > 0) &&
      ::poll(&pfd, 1, static_cast<int>(read_wait_.count())) <= 0)
    return -1;
  if (ssl_) return SSL_read(ssl_, buf, size);
  return ::recv(fd_, buf, static_cast<std::size_t>(size), 0);
}

bool HttpTestConnection::write(std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // A call may take only part of the data, so the loop goes on after the bytes accepted. On a
    // plain socket MSG_NOSIGNAL makes a vanished client an error return instead of a SIGPIPE.
    const long n = ssl_ ? SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent))
                        : ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

HttpTestServer::HttpTestServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  if (options_.ca_file) ctx_ = make_tls_context(*options_.ca_file);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  // No destructor runs for a constructor that throws, so the socket and the context are released
  // by hand before fail().
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, options_.backlog) != 0) {
    ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    fail("bind");
  }
  // With port 0 the system picks the port in bind, so the real number is read back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Comes last, since the new thread reads the socket, the context and the options at once.
  thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The accept thread goes first: only it adds to connections_, so the vector can then be walked
  // without the lock.
  if (thread_.joinable()) thread_.join();
  for (auto& t : connections_) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string HttpTestServer::origin() const {
  return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::serve() {
  while (!stop_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stop_ even when no client comes.
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (options_.concurrency == Concurrency::one_at_a_time) {
      // The next client waits in the listen backlog until this one's handler has returned.
      handle(fd);
    } else {
      std::lock_guard lock(connections_mutex_);
      // Finished threads stay in the vector until the destructor joins them.
      connections_.emplace_back([this, fd] { handle(fd); });
    }
  }
}

void HttpTestServer::handle(int fd) {
  // The TLS handshake reads without a poll of ours: a client that never sends gives up the
  // connection after the read wait, and never holds the server.
  const auto wait_us = std::chrono::duration_cast<std::chrono::microseconds>(options_.read_wait);
  // A read wait of 2500 ms is 2500000 µs, split into 2 s and 500000 µs.
  timeval tv{static_cast<time_t>(wait_us.count() / 1000000),
             static_cast<suseconds_t>(wait_us.count() % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = nullptr;
  if (ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
  }
  // Takes ownership before the handshake, so the early return after a failed one still frees the
  // session and closes the descriptor.
  HttpTestConnection conn(fd, ssl, options_.read_wait);
  if (ssl && SSL_accept(ssl) != 1) return;
  // A request that could not be read whole gets no response, only a closed connection.
  if (auto request = read_request(conn, options_.max_body)) handler_(*request, conn);
}

std::optional<std::string> read_program_flags(const std::vector<std::string>& args,
                                              const std::map<std::string, std::string*>& flags,
                                              long& exit_after) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return args[i] + " needs a value";
    const std::string& flag = args[i];
    const std::string& value = args[++i];
    if (auto it = flags.find(flag); it != flags.end()) {
      *it->second = value;
    } else if (flag == "--exit-after") {
      try {
        // stol throws both on text without a number and on one out of range.
        exit_after = std::stol(value);
      } catch (const std::exception&) {
        return std::string("bad value for --exit-after");
      }
    } else {
      return "unknown option " + flag;
    }
  }
  return std::nullopt;
}

bool run_test_server_program(const std::string& port_file, const std::string& line,
                             std::chrono::seconds exit_after, const std::function<void()>& tick) {
  // The handlers are in place before the port file appears, so whoever waits for that file can
  // already stop the program with a signal.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  {
    const std::string tmp = port_file + ".tmp";
    std::ofstream out(tmp, std::ios::trunc);
    out << line << "\n";
    out.close();
    // Closing first flushes the stream, so a failed write shows in its state before the rename
    // publishes the file.
    if (!out || std::rename(tmp.c_str(), port_file.c_str()) != 0) return false;
  }
  std::cout << "serving " << line << std::endl;
  const auto until = std::chrono::steady_clock::now() + exit_after;
  // An exit_after of 0 ends the loop before the first tick.
  while (!g_stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tick();
  }
  return true;
}

}  // namespace quillor::testing
