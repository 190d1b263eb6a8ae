#pragma once
// Self-update: ask the update endpoint for the newest version, download it over https, verify
// its minisign signature against the configured public key, and replace the program file
// atomically. The running process keeps its own version.
//
// The endpoint answers 204 (or an empty body) for "no update", or 200 with
//   {"version": "1.2.3", "url": "https://.../quillor-dictate", "signature": "<Base64 of the
//    .minisig file>", "notes": "..."}
// The URL's placeholders {{target}}, {{arch}} and {{current_version}} are filled before each
// check. Blocking; call from the blocking pool.
//
// The manifest is not signed, so the version it names only points at a download. What permits
// an install is the signature's trusted comment, which release signing writes as
//   minisign -S ... -t 'version:1.2.3 target:linux-x86_64'
// (target: the updater's target and architecture joined by '-'). An install happens only when
// that version equals the manifest's, is newer than the running version, and the target is
// this machine's.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "runtime/result.hpp"

namespace quillor::host {

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch;                  // empty: this machine's architecture
  std::filesystem::path executable;  // empty: the running program
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{600};
  std::size_t max_download_bytes = 512u * 1024u * 1024u;
};

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

class Updater {
 public:
  static Result<Updater> create(UpdaterConfig config);
  // None when the service has nothing newer than the running version.
  Result<std::optional<UpdateInfo>> check() const;
  // Checks that the program file can be replaced before anything is downloaded.
  Result<void> download_and_install(const UpdateInfo& update) const;
  // Whether the program file can be replaced: its folder writable, the file ours and writable.
  Result<void> check_replaceable() const;
  const UpdaterConfig& config() const { return config_; }

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

// Semantic-version order (pre-releases before their release); none when either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
// What a release signature's trusted comment vouches for.
struct SignedRelease {
  std::string version;
  std::string target;
};
// Reads "version:<v> target:<t>" (space-separated, in any order); fails when either is missing
// or given twice.
Result<SignedRelease> parse_release_comment(std::string_view comment);
// "<target>-<arch>", as release signing writes it.
std::string release_target(const UpdaterConfig& config);

// The endpoint with its placeholders filled.
std::string fill_endpoint(std::string endpoint, const UpdaterConfig& config);

class UpdaterPlugin : public Plugin {
 public:
  // Endpoints and key come from the plug-in settings, the version from the application.
  UpdaterPlugin() = default;
  std::string_view name() const override { return "updater"; }
  Result<void> initialize(App& app) override;
  // An updater built from the configuration.
  Result<Updater> updater() const;

 private:
  UpdaterConfig config_;
};

}  // namespace quillor::host
