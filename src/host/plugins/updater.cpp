#include "host/plugins/updater.hpp"

#include <fmt/format.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/plugins/desktop_entry.hpp"
#include "host/plugins/minisign.hpp"
#include "host/url.hpp"

namespace quillor::host {
namespace {

struct Response {
  long status = 0;
  std::string body;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct Sink {
  std::string* body;
  std::size_t limit;
  bool overflow = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t bytes = size * n;
  if (sink->body->size() + bytes > sink->limit) {
    sink->overflow = true;
    return 0;
  }
  sink->body->append(data, bytes);
  return bytes;
}

Result<Response> https_get(const std::string& url, std::chrono::seconds timeout, std::size_t limit) {
  auto parsed = parse_absolute_url(url);
  if (!parsed || parsed->scheme != "https") return Err(fmt::format("{} is not an https URL", url));
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return Err("the HTTP client cannot start");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Err("the HTTP client cannot start");
  Response response;
  Sink sink{&response.body, limit};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "quillor-dictate-updater");
  // libcurl ignores SSL_CERT_FILE on its own; honour it as every other client here does.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, ca);
  const CURLcode rc = curl_easy_perform(curl.get());
  if (sink.overflow) return Err(fmt::format("{} is larger than {} bytes", url, limit));
  if (rc != CURLE_OK) return Err(fmt::format("requesting {}: {}", url, curl_easy_strerror(rc)));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

struct Version {
  std::vector<unsigned long long> core;
  std::vector<std::string> pre;
};

std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text;
  std::string_view pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::size_t start = 0;
  while (start <= core.size()) {
    auto dot = core.find('.', start);
    auto part = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 18) return std::nullopt;
    unsigned long long n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<unsigned long long>(c - '0');
    }
    v.core.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (v.core.size() != 3) return std::nullopt;
  while (!pre.empty()) {
    auto dot = pre.find('.');
    v.pre.emplace_back(pre.substr(0, dot));
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

std::string machine_arch() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a);
  auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    if (x->core[i] != y->core[i]) return x->core[i] < y->core[i] ? -1 : 1;
  }
  if (x->pre.empty() || y->pre.empty()) {
    if (x->pre.empty() && y->pre.empty()) return 0;
    return x->pre.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i) {
    const auto& p = x->pre[i];
    const auto& q = y->pre[i];
    if (p == q) continue;
    if (numeric(p) && numeric(q)) {
      if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
      return p < q ? -1 : 1;
    }
    if (numeric(p) != numeric(q)) return numeric(p) ? -1 : 1;
    return p < q ? -1 : 1;
  }
  if (x->pre.size() == y->pre.size()) return 0;
  return x->pre.size() < y->pre.size() ? -1 : 1;
}

std::string fill_endpoint(std::string endpoint, const UpdaterConfig& config) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    for (auto pos = endpoint.find(from); pos != std::string::npos; pos = endpoint.find(from, pos + to.size()))
      endpoint.replace(pos, from.size(), to);
  };
  replace_all("{{target}}", config.target);
  replace_all("{{arch}}", config.arch);
  replace_all("{{current_version}}", config.current_version);
  return endpoint;
}

Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) return Err("the updater has no endpoint");
  for (const auto& e : config.endpoints) {
    auto parsed = parse_absolute_url(e);
    if (!parsed || parsed->scheme != "https") return Err(fmt::format("update endpoint {} is not https", e));
  }
  auto key = decode_base64(config.pubkey);
  if (!key) return Err("the update public key is not valid Base64");
  if (!compare_versions(config.current_version, config.current_version))
    return Err(fmt::format("the running version {} is not a version", config.current_version));
  if (config.arch.empty()) config.arch = machine_arch();
  if (config.executable.empty()) {
    auto exe = current_executable();
    if (!exe) return Err(std::move(exe).error());
    config.executable = *exe;
  }
  return Updater(std::move(config));
}

Result<std::optional<UpdateInfo>> Updater::check() const {
  std::optional<Error> last;
  for (const auto& endpoint : config_.endpoints) {
    auto response = https_get(fill_endpoint(endpoint, config_), config_.check_timeout, 1024 * 1024);
    if (!response) {
      last = std::move(response).error();
      continue;
    }
    if (response->status == 204 || (response->status == 200 && response->body.empty()))
      return std::optional<UpdateInfo>{};
    if (response->status != 200) {
      last = Error(fmt::format("the update service answered status {}", response->status));
      continue;
    }
    auto parsed = parse_json_strict(response->body);
    if (!parsed || !parsed->value.is_object()) return Err("the update manifest is not a JSON object");
    const auto& v = parsed->value;
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
      return v[key].get<std::string>();
    };
    UpdateInfo info;
    auto version = text("version");
    auto url = text("url");
    auto signature = text("signature");
    if (!version || !url || !signature) return Err("the update manifest lacks version, url or signature");
    info.version = *version;
    info.url = *url;
    info.signature = *signature;
    info.notes = text("notes").value_or("");
    auto order = compare_versions(info.version, config_.current_version);
    if (!order) return Err(fmt::format("the update version {} is not a version", info.version));
    // Only a newer version is an update: an older or equal one is never installed.
    if (*order <= 0) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>(std::move(info));
  }
  return Err(last ? *last : Error("no update endpoint answered"));
}

Result<void> Updater::download_and_install(const UpdateInfo& update) const {
  auto response = https_get(update.url, config_.download_timeout, config_.max_download_bytes);
  if (!response) return Err(std::move(response).error());
  if (response->status != 200) return Err(fmt::format("the download answered status {}", response->status));
  if (response->body.empty()) return Err("the download is empty");

  auto signature = decode_base64(update.signature);
  if (!signature) return Err("the update signature is not valid Base64");
  auto key = decode_base64(config_.pubkey);
  if (!key) return Err("the update public key is not valid Base64");
  if (auto verified = verify_minisign(response->body, *signature, *key); !verified)
    return Err(std::move(verified).error().context("signature check failed"));

  const auto& exe = config_.executable;
  const auto dir = exe.parent_path();
  if (::access(dir.c_str(), W_OK) != 0 || ::access(exe.c_str(), W_OK) != 0)
    return Err(fmt::format("{} is not writable; version {} was not installed", exe.string(), update.version));
  struct stat st{};
  const unsigned mode = ::stat(exe.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (auto written = write_file_atomically(exe, response->body, mode); !written) return written;
  return Ok();
}

Result<void> UpdaterPlugin::initialize(App& app) {
  config_.current_version = app.version();
  const Json settings = app.plugin_settings("updater");
  if (settings.is_object()) {
    if (settings.contains("endpoints") && settings["endpoints"].is_array()) {
      for (const auto& e : settings["endpoints"]) {
        if (e.is_string()) config_.endpoints.push_back(e.get<std::string>());
      }
    }
    if (settings.contains("pubkey") && settings["pubkey"].is_string())
      config_.pubkey = settings["pubkey"].get<std::string>();
  }
  return Ok();
}

Result<Updater> UpdaterPlugin::updater() const { return Updater::create(config_); }

}  // namespace quillor::host
