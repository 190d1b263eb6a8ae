/*
 * Finds, downloads and installs a newer build of the running program. The plug-in gathers settings
 * and the application's version; creating an updater validates them and fills in the defaults. A
 * check asks the endpoints in order until one answers with status 200 or 204 and turns a newer
 * version into an UpdateInfo. Installing takes that UpdateInfo, fetches the build over the same
 * https helper, and writes over the executable only after the signature and then the signed
 * comment have passed. Neither step changes the configuration, so both judge against the same
 * running version.
 */
#include "host/plugins/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/plugins/desktop_entry.hpp"
#include "host/plugins/minisign.hpp"
#include "manifest/semantic_version.hpp"
#include "net/http_client.hpp"
#include "runtime/files.hpp"
#include "runtime/url.hpp"

namespace quillor::host {
namespace {

struct Response {
  long status = 0;
  std::string body;
};

// Reads the whole answer into memory, up to `limit` bytes. A status such as 404 still comes back
// as a Response, so callers must test the status themselves.
Result<Response> https_get(const std::string& url, std::chrono::seconds timeout,
                           std::size_t limit) {
  auto parsed = parse_absolute_url(url);
  if (!parsed || parsed->scheme != "https") return Err(fmt::format("{} is not an https URL", url));
  static const std::shared_ptr<net::HttpClient> client = net::make_curl_http_client();
  net::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "quillor-dictate-updater"}};
  request.timeout = timeout;
  // The test above sees only the first URL. Redirects are followed, so the client is told to keep
  // to https as well.
  request.https_only = true;
  request.redirects = net::Redirects::Follow;
  request.max_redirects = 5;
  request.max_body_bytes = limit;
  auto answer = client->send(request);
  if (!answer) {
    // With several messages the last one is taken as the cause. The size limit is recognized by
    // how its text begins, so rewording it in the client would send that case to the general
    // message below.
    const auto& messages = answer.error().messages();
    const std::string& cause = messages.size() > 1 ? messages.back() : answer.error().message();
    if (cause.starts_with("the answer is larger than"))
      return Err(fmt::format("{} is larger than {} bytes", url, limit));
    return Err(fmt::format("requesting {}: {}", url, cause));
  }
  return Response{answer->status, std::move(answer->body)};
}

// Becomes the second half of the release target, as in linux-x86_64. After a failed uname, only a
// build signed for "unknown" would match.
std::string machine_arch() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  // A tag-style leading "v" is accepted; the rest is the manifest's strict form.
  const auto parse = [](std::string_view text) {
    if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return manifest::SemanticVersion::parse(text);
  };
  const auto x = parse(a);
  const auto y = parse(b);
  if (!x || !y) return std::nullopt;
  const int order = x->compare(*y);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Cuts words off the front of the view. From "version:1.2.3 target:linux-x86_64" the first pass
// stores 1.2.3 and leaves " target:linux-x86_64"; the second stores linux-x86_64 and leaves
// nothing. Words with neither prefix are passed over.
Result<SignedRelease> parse_release_comment(std::string_view comment) {
  std::optional<std::string> version;
  std::optional<std::string> target;
  while (!comment.empty()) {
    const auto start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const auto end = comment.find_first_of(" \t");
    const std::string_view word = comment.substr(0, end);
    comment.remove_prefix(end == std::string_view::npos ? comment.size() : end);
    // False means the word has another key and the next one may be tried. A repeated key is an
    // error, so neither of two values silently wins.
    auto take = [&](std::string_view key, std::optional<std::string>& slot) -> Result<bool> {
      if (!word.starts_with(key)) return false;
      if (slot) return Err(fmt::format("the signed comment names {} twice", key));
      slot = std::string(word.substr(key.size()));
      return true;
    };
    auto v = take("version:", version);
    if (!v) return Err(std::move(v).error());
    if (*v) continue;
    auto t = take("target:", target);
    if (!t) return Err(std::move(t).error());
  }
  // A bare "version:" stores an empty string, so emptiness is tested as well as absence.
  if (!version || version->empty() || !target || target->empty())
    return Err("the signed comment does not name a version and a target");
  return SignedRelease{std::move(*version), std::move(*target)};
}

std::string release_target(const UpdaterConfig& config) {
  return config.target + "-" + config.arch;
}

std::string fill_endpoint(std::string endpoint, const UpdaterConfig& config) {
  auto replace_all = [&](const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a value containing its own placeholder
    // cannot make the loop run forever.
    for (auto pos = endpoint.find(from); pos != std::string::npos;
         pos = endpoint.find(from, pos + to.size()))
      endpoint.replace(pos, from.size(), to);
  };
  replace_all("{{target}}", config.target);
  replace_all("{{arch}}", config.arch);
  replace_all("{{current_version}}", config.current_version);
  return endpoint;
}

Result<Updater> Updater::create(UpdaterConfig config) {
  if (config.endpoints.empty()) return Err("the updater has no endpoint");
  // Endpoints are tested as configured, with placeholders still in place; https_get tests the
  // filled URL again.
  for (const auto& e : config.endpoints) {
    auto parsed = parse_absolute_url(e);
    if (!parsed || parsed->scheme != "https")
      return Err(fmt::format("update endpoint {} is not https", e));
  }
  auto key = decode_base64(config.pubkey);
  if (!key) return Err("the update public key is not valid Base64");
  // Comparing the version with itself is a parse test: the answer is none only when it is
  // malformed.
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
  // A failed request or an unexpected status moves on to the next endpoint. A 200 is final: a
  // malformed manifest or a version that is not newer ends the check without asking the rest.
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
    if (!parsed || !parsed->value.is_object())
      return Err("the update manifest is not a JSON object");
    const auto& v = parsed->value;
    auto text = [&](const char* key) -> std::optional<std::string> {
      // A value that is not a string counts as missing, so "version": 2 fails below like an absent
      // version.
      if (!v.contains(key) || !v[key].is_string()) return std::nullopt;
      return v[key].get<std::string>();
    };
    UpdateInfo info;
    auto version = text("version");
    auto url = text("url");
    auto signature = text("signature");
    if (!version || !url || !signature)
      return Err("the update manifest lacks version, url or signature");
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

Result<void> Updater::check_replaceable() const {
  const auto& exe = config_.executable;
  const auto dir = exe.parent_path();
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0)
    return Err(fmt::format("{} cannot be read: {}", exe.string(), std::strerror(errno)));
  if (st.st_uid != ::geteuid())
    return Err(fmt::format("{} belongs to another user and cannot be replaced", exe.string()));
  // Write access to the file is not enough: replacing it atomically puts a new file into the
  // folder.
  if (::access(dir.c_str(), W_OK) != 0 || ::access(exe.c_str(), W_OK) != 0)
    return Err(fmt::format("{} is not writable", exe.string()));
  return Ok();
}

Result<void> Updater::download_and_install(const UpdateInfo& update) const {
  const auto& exe = config_.executable;
  // Found out before the download, not after it.
  if (auto replaceable = check_replaceable(); !replaceable)
    return Err(std::move(replaceable)
                   .error()
                   .context(fmt::format("version {} cannot be installed", update.version)));

  // The build stays in memory because the signature covers all of it and nothing may reach the
  // disk before that check.
  auto response = https_get(update.url, config_.download_timeout, config_.max_download_bytes);
  if (!response) return Err(std::move(response).error());
  if (response->status != 200)
    return Err(fmt::format("the download answered status {}", response->status));
  if (response->body.empty()) return Err("the download is empty");

  auto signature = decode_base64(update.signature);
  if (!signature) return Err("the update signature is not valid Base64");
  auto key = decode_base64(config_.pubkey);
  if (!key) return Err("the update public key is not valid Base64");
  auto comment = verify_minisign(response->body, *signature, *key);
  if (!comment) return Err(std::move(comment).error().context("signature check failed"));

  // The signed comment, not the unsigned manifest, decides whether this build may be installed.
  auto release = parse_release_comment(*comment);
  if (!release) return Err(std::move(release).error().context("signature check failed"));
  // Compared as text: a signed v1.2.3 does not match an offered 1.2.3, although compare_versions
  // ranks them equal.
  if (release->version != update.version)
    return Err(fmt::format("signature check failed: the signed version {} is not the offered {}",
                           release->version, update.version));
  if (release->target != release_target(config_))
    return Err(fmt::format("signature check failed: the signed build is for {}, not {}",
                           release->target, release_target(config_)));
  // The order is tested again because `update` comes from the caller. A genuinely signed 1.2.0
  // offered to a running 1.3.0 gives -1 and stops here.
  const auto order = compare_versions(release->version, config_.current_version);
  if (!order || *order <= 0)
    return Err(fmt::format("signature check failed: the signed version {} is not newer than {}",
                           release->version, config_.current_version));

  struct stat st {};
  // The new file keeps the old one's permission bits, execute included. The mask drops the file
  // type: 0100755 becomes 0755.
  const unsigned mode = ::stat(exe.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
  if (auto written = write_file_atomically(exe, response->body, mode); !written) return written;
  return Ok();
}

Result<void> UpdaterPlugin::initialize(App& app) {
  config_.current_version = app.version();
  // Settings of the wrong type are skipped without an error, so initialization succeeds even with
  // no endpoint or key.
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

// Works on a copy of the configuration and validates it on each call, so a bad setting fails
// whoever asks for an updater, not the start of the application.
Result<Updater> UpdaterPlugin::updater() const {
  return Updater::create(config_);
}

}  // namespace quillor::host
