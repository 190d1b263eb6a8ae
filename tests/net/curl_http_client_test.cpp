// The libcurl client against a local service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

#include "account_service.hpp"

// Replies and requests name only the members that differ from their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "net/header_value.hpp"
#include "net/http_client.hpp"

namespace quillor::testing {
namespace {

using namespace std::chrono_literals;
using Reply = AccountService::Reply;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A missing value unsets the variable for the scope, which is different from setting it to an
  // empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // environment changes.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Restores the earlier state exactly: a variable that did not exist is removed again, not left
    // empty.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. String literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Proxies of the machine running the tests stay out of the way of loopback requests.
struct NoProxies {
  // The upper-case HTTP_PROXY is not listed because libcurl ignores that form. Clearing no_proxy
  // matters too: an inherited exception could bypass the proxy that a test sets up itself.
  ScopedEnv a{"http_proxy", std::nullopt}, b{"https_proxy", std::nullopt},
      c{"HTTPS_PROXY", std::nullopt}, d{"ALL_PROXY", std::nullopt}, e{"all_proxy", std::nullopt},
      f{"no_proxy", std::nullopt}, g{"NO_PROXY", std::nullopt};
};

std::filesystem::path temp_dir() {
  // A random suffix keeps simultaneous test runs apart. The caller removes the folder.
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / ("quillor-net-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

TEST(CurlHttpClient, SendsMethodsBodiesAndOnlyTheCallersHeaders) {
  NoProxies no_proxies;
  AccountService service;
  for (const char* m : {"GET", "POST", "PUT", "DELETE"})
    service.script(m, "/x", Reply{.body = R"({"ok":1})", .headers = {{"X-Reply", " v "}}});
  auto client = net::make_curl_http_client();
  struct Row {
    const char* name;
    net::HttpMethod method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* sent_method;
    std::optional<std::string> content_type;
  };
  const std::string big(70000, 'b');  // large enough that libcurl would ask to continue
  const Row rows[] = {
      {"get", net::HttpMethod::Get, std::nullopt, {}, "GET", std::nullopt},
      {"post without body", net::HttpMethod::Post, std::nullopt, {}, "POST", std::nullopt},
      {"post json",
       net::HttpMethod::Post,
       R"({"a":1})",
       {{"Content-Type", "application/json"}},
       "POST",
       "application/json"},
      {"post large",
       net::HttpMethod::Post,
       big,
       {{"content-type", "text/plain"}},
       "POST",
       "text/plain"},
      {"put",
       net::HttpMethod::Put,
       "[]",
       {{"Content-Type", "application/json"}},
       "PUT",
       "application/json"},
      {"delete", net::HttpMethod::Delete, std::nullopt, {}, "DELETE", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    net::HttpRequest request{.method = row.method,
                             .url = service.base_url() + "/x",
                             .headers = row.headers,
                             .body = row.body};
    auto got = client->send(request);
    // Fatal, since the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << got.error().chain();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, R"({"ok":1})");
    // Reply header names arrive in lower case, and the blanks around the value are trimmed.
    EXPECT_EQ(got->headers.at("x-reply"), "v");
    EXPECT_EQ(got->headers.at("content-type"), "application/json");
    const auto sent = service.requests().back();
    EXPECT_EQ(sent.method, row.sent_method);
    EXPECT_EQ(sent.body, row.body.value_or(""));
    // Checks that nothing is added: left alone, libcurl labels a POST body as form data, even when
    // the caller named no type.
    EXPECT_EQ(sent.header("Content-Type"), row.content_type);
    EXPECT_EQ(sent.header("User-Agent"), std::nullopt);
    EXPECT_EQ(sent.header("Expect"), std::nullopt);
  }
}

TEST(CurlHttpClient, RedirectsSchemesAndLimits) {
  NoProxies no_proxies;
  AccountService service;
  const auto tls_dir = temp_dir();
  AccountService secure(AccountService::Transport::Https, tls_dir);
  // In place before the client is created, so the test service's certificate authority is known
  // whenever the client reads the variable.
  ScopedEnv ca("SSL_CERT_FILE", secure.ca_file().string());
  service.script("GET", "/moved",
                 Reply{.status = 302, .body = "", .headers = {{"Location", "/target"}}});
  service.script("GET", "/target", Reply{.body = "here"});
  service.script("GET", "/big", Reply{.body = std::string(2000, 'x')});
  service.script("GET", "/slow", Reply{.body = "late", .delay = 3s});
  service.script("GET", "/slow-body", Reply{.body = "late", .body_delay = 3s});
  secure.script(
      "GET", "/to-http",
      Reply{.status = 301, .body = "", .headers = {{"Location", service.base_url() + "/target"}}});
  secure.script("GET", "/ok", Reply{.body = "secure"});
  auto client = net::make_curl_http_client();
  // Starts from the request defaults, and each call changes only the fields under test. The method
  // stays at its default, GET.
  auto get = [&](std::string url, auto&& tweak) {
    net::HttpRequest r{.url = std::move(url)};
    tweak(r);
    return client->send(r);
  };
  auto none = [](net::HttpRequest&) {};

  auto refused = get(service.base_url() + "/moved", none);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 302) << "redirects are not followed unless asked";
  auto followed = get(service.base_url() + "/moved",
                      [](net::HttpRequest& r) { r.redirects = net::Redirects::Follow; });
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->body, "here");

  // The target exists and would answer, so the failure comes from the http scheme alone.
  EXPECT_FALSE(
      get(service.base_url() + "/target", [](net::HttpRequest& r) { r.https_only = true; }).ok());
  auto secure_ok = get(secure.base_url() + "/ok", [](net::HttpRequest& r) { r.https_only = true; });
  ASSERT_TRUE(secure_ok.ok()) << secure_ok.error().chain();
  EXPECT_EQ(secure_ok->body, "secure");
  EXPECT_FALSE(get(secure.base_url() + "/to-http",
                   [](net::HttpRequest& r) {
                     r.https_only = true;
                     r.redirects = net::Redirects::Follow;
                   })
                   .ok())
      << "an https-only request never follows a redirect to http";

  // The body has 2000 bytes. A limit of 1000 fails the request, while a limit of exactly 2000
  // passes below, so the limit is inclusive.
  auto too_big =
      get(service.base_url() + "/big", [](net::HttpRequest& r) { r.max_body_bytes = 1000; });
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().messages().back(), "the answer is larger than 1000 bytes");
  EXPECT_TRUE(
      get(service.base_url() + "/big", [](net::HttpRequest& r) { r.max_body_bytes = 2000; }).ok());

  // The service waits 3 s before it answers, far beyond the 200 ms limit, so not even a status
  // arrives.
  auto slow = get(service.base_url() + "/slow", [](net::HttpRequest& r) { r.timeout = 200ms; });
  EXPECT_FALSE(slow.ok());
  auto slow_body = get(service.base_url() + "/slow-body", [](net::HttpRequest& r) {
    r.timeout = 200ms;
    // Changes how a failure after the head is reported: the request succeeds with its status, and
    // body_error carries the failure. With the default setting, the same timeout below fails the
    // whole request.
    r.body_failure = net::HttpRequest::BodyFailure::InResponse;
  });
  ASSERT_TRUE(slow_body.ok()) << "the head arrived";
  EXPECT_EQ(slow_body->status, 200);
  EXPECT_TRUE(slow_body->body_error.has_value());
  EXPECT_FALSE(
      get(service.base_url() + "/slow-body", [](net::HttpRequest& r) { r.timeout = 200ms; }).ok());
  std::filesystem::remove_all(tls_dir);
}

TEST(CurlHttpClient, HeaderValuesWithControlCharactersNeverLeave) {
  NoProxies no_proxies;
  AccountService service;
  auto client = net::make_curl_http_client();
  const std::vector<std::string> bad_values = {"a\r\nX-Evil: 1", std::string("a\0b", 3), "a\nb",
                                               "\x7f", "a\x1b"};
  for (const auto& bad : bad_values) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(net::check_header_value(bad).ok());
    EXPECT_FALSE(net::bearer_header(bad).ok());
    auto got = client->send(
        net::HttpRequest{.url = service.base_url() + "/x", .headers = {{"Authorization", bad}}});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().messages().back(), net::kNoValidHeaderValue);
  }
  EXPECT_FALSE(
      client
          ->send(net::HttpRequest{.url = service.base_url() + "/x", .headers = {{"Bad Name", "v"}}})
          .ok());
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(net::bearer_header("")->second, "Bearer ");
}

TEST(CurlHttpClient, ProxiesFromTheEnvironmentAreHonoured) {
  NoProxies no_proxies;
  AccountService proxy;  // answers whatever it is asked, and records the absolute target
  // Scripted under the absolute address, because a client talking to an HTTP proxy puts the full
  // URL in the request line.
  proxy.script("GET", "http://service.invalid/v1/profile", Reply{.body = "via proxy"});
  // Declared after no_proxies and so destroyed first: it removes this value, then no_proxies puts
  // the machine's own setting back.
  ScopedEnv http_proxy("http_proxy", proxy.base_url());
  // The host ends in .invalid, a name reserved never to resolve, so an answer can only have come
  // through the proxy.
  auto got = net::make_curl_http_client()->send(
      net::HttpRequest{.url = "http://service.invalid/v1/profile"});
  ASSERT_TRUE(got.ok()) << got.error().chain();
  EXPECT_EQ(got->body, "via proxy");
  EXPECT_EQ(proxy.requests().at(0).target, "http://service.invalid/v1/profile");
}

}  // namespace
}  // namespace quillor::testing
