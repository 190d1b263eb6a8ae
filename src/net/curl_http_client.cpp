// libcurl behind HttpClient: one easy handle per request, so requests on different threads share
// nothing but the library's global state, initialised once.

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "net/header_value.hpp"
#include "net/http_client.hpp"

namespace quillor::net {
namespace {

// Lets unique_ptr clean up the handle on every return path of send, early errors included.
struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// The static local is initialised once even when several threads arrive together. A failed start
// is remembered, so every later request fails as well.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// What the callbacks collect while libcurl runs the request.
struct Exchange {
  HttpResponse response;
  std::size_t limit = 0;
  bool overflow = false;
  // True once a blank line has ended the latest head. send needs it to tell a broken body from a
  // missing answer.
  bool head_complete = false;
};

// libcurl may deliver the body in many pieces, so the limit is checked against the running total.
// With a limit of 10 and 8 bytes held, 2 more fit exactly, while a piece of 3 is dropped whole.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t bytes = size * n;
  if (ex->response.body.size() + bytes > ex->limit) {
    ex->overflow = true;
    return 0;  // makes libcurl stop with a write error
  }
  ex->response.body.append(data, bytes);
  return bytes;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Called once per header line, line ending included. "Content-Type: text/html\r\n" is stored as
// "content-type" with "text/html". Any return value other than the byte count would abort the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t bytes = size * n;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim 1xx answer or a redirect came before it.
    ex->response.headers.clear();
    ex->head_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    ex->head_complete = true;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // The cast matters because tolower is undefined for the negative values a signed char can
    // hold.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ex->response.headers[name] = std::string(trim(line.substr(colon + 1)));
  }
  return bytes;
}

// Refuses spaces, control characters and non-ASCII bytes, and also a colon, which would end the
// name early and push the rest into the value.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f || c == ':') return false;
  }
  return true;
}

// `lower_name` must already be in lower case, as only the request's names are folded here.
bool has_header(const HttpRequest& request, std::string_view lower_name) {
  for (const auto& [name, value] : request.headers) {
    if (name.size() != lower_name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(name[i])) == lower_name[i];
    if (same) return true;
  }
  return false;
}

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

// The URL as it may appear in an error: without its query, which could carry more than a path.
std::string url_for_errors(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

class CurlHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& request) override;
};

Result<HttpResponse> CurlHttpClient::send(const HttpRequest& request) {
  const std::string context =
      fmt::format("requesting {} {}", method_name(request.method), url_for_errors(request.url));
  // c_str() would end at an embedded NUL, and libcurl would then request a shorter URL than the
  // caller gave.
  if (request.url.find('\0') != std::string::npos) return Err(Error("not a URL").context(context));
  Slist headers;
  auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    // On failure libcurl returns null and leaves the old list alone, so `headers` still owns it.
    if (next == nullptr) return false;
    (void)headers.release();
    // The returned head is normally the same pointer as before. Ownership is released first
    // because reset would otherwise free the list it is about to hold.
    headers.reset(next);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    if (!valid_header_name(name)) return Err(Error(kNoValidHeaderValue).context(context));
    if (auto checked = check_header_value(value); !checked)
      return Err(std::move(checked).error().context(context));
    // "Name;" is libcurl's form for a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value))
      return Err(Error("out of memory").context(context));
  }
  // libcurl would add these on its own: a form content type for a POST without one, and
  // "Expect: 100-continue" for larger bodies, which costs a round trip and confuses proxies.
  if (!has_header(request, "content-type")) add("Content-Type:");
  // A name with a bare colon makes libcurl leave its own header out, so this is done only when the
  // caller has not set one.
  if (!has_header(request, "expect")) add("Expect:");

  // Must come before curl_easy_init, which would otherwise start the library by itself, outside
  // the one-time guard.
  if (!global_init()) return Err(Error("the HTTP client cannot start").context(context));
  Easy easy(curl_easy_init());
  if (!easy) return Err(Error("the HTTP client cannot start").context(context));
  CURL* c = easy.get();
  Exchange ex;
  ex.limit = request.max_body_bytes;
  // The same list governs the first request and its redirects, so an https-only request cannot be
  // redirected to plain http.
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Follow ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  // Covers the whole transfer, followed redirects included. libcurl takes zero as no time limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // Requests run on several threads, so libcurl must not use process-wide signals for its
  // time-outs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Stops early when the announced length is already too large. on_body still counts, since an
  // answer may announce no length.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  // libcurl keeps only the pointer, so the list must outlive the transfer. `headers` is declared
  // before `easy` and is therefore destroyed after it.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl ignores SSL_CERT_FILE on its own; tests point it at their own CA.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0')
    curl_easy_setopt(c, CURLOPT_CAINFO, ca);
  const std::string empty;
  const std::string& body = request.body ? *request.body : empty;
  switch (request.method) {
    case HttpMethod::Get:
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
    case HttpMethod::Put:
    case HttpMethod::Delete:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // The body is not copied, so `body`, or `empty` behind it, must live until the transfer
      // ends. The explicit size lets a body contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // PUT and DELETE are set up as a POST with only the method word replaced, so their bodies
      // travel the same way.
      if (request.method != HttpMethod::Post)
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(request.method));
      break;
  }

  // Blocks until the transfer ends. The callbacks run on this thread inside the call, so `ex`
  // needs no lock.
  const CURLcode rc = curl_easy_perform(c);
  // Read even after a failure, because a response with a broken body still needs its status. It
  // stays 0 when no answer came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
  if (rc == CURLE_OK && !ex.overflow) return std::move(ex.response);

  // An overflow reaches libcurl as a write error, whose text would hide the real cause, so the
  // size message takes precedence.
  Error failure =
      ex.overflow || rc == CURLE_FILESIZE_EXCEEDED
          ? Error(fmt::format("the answer is larger than {} bytes", request.max_body_bytes))
          : Error(curl_easy_strerror(rc));
  // If a 200 answer times out halfway through its body, the caller gets status 200, the bytes
  // received so far and `body_error`. Without a complete head it gets an Error.
  if (request.body_failure == HttpRequest::BodyFailure::InResponse && ex.head_complete &&
      ex.response.status > 0) {
    ex.response.body_error = std::move(failure).context(context);
    return std::move(ex.response);
  }
  return Err(std::move(failure).context(context));
}

}  // namespace

// Starts the library when the client is made, ahead of the first request. The result can be
// ignored here because send checks it again.
std::shared_ptr<HttpClient> make_curl_http_client() {
  global_init();
  return std::make_shared<CurlHttpClient>();
}

}  // namespace quillor::net
