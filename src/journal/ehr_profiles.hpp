#pragma once
// The table of known EHR (journal) systems: the built-in table, embedded from
// config/ehr-profiles.json at build time, merged with the optional ehr-profiles.json of the
// configuration directory. The recognition hints are kept but nothing matches windows against
// them on this platform; readers use the ids and display names.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quillor::journal {

struct EhrSystem {
  std::string id;
  std::string display_name;
  std::vector<std::string> process_names;
  std::vector<std::string> window_title_contains;
  friend bool operator==(const EhrSystem&, const EhrSystem&) = default;
};

struct ProfilesFile {
  std::vector<EhrSystem> systems;
  std::vector<std::string> remote_process_names;
  // Ordered by the ids' bytes.
  std::map<std::string, std::vector<std::string>> remote_title_contains;
  friend bool operator==(const ProfilesFile&, const ProfilesFile&) = default;

  // The first system whose id equals `id` byte for byte.
  const EhrSystem* find(std::string_view id) const;
};

// The built-in table's JSON text.
std::string_view builtin_ehr_profiles_json();

// Reads the text of the built-in table or of an override file. Errors name the fault's place.
Result<ProfilesFile> read_profiles(std::string_view text);

// The override merged into `base`: a known id is replaced whole at its place, a new id appended;
// a non-empty remote client list replaces the built-in one; remote title entries are set per id.
ProfilesFile merge_profiles(ProfilesFile base, ProfilesFile override_file);

// The built-in table merged with `config_dir`/ehr-profiles.json. Never fails: no directory, a
// missing, unreadable or non-UTF-8 file give the built-in table silently; an invalid one gives it
// with one warning.
ProfilesFile load_profiles(const Result<std::filesystem::path>& config_dir);

// The table loaded once, on first use; concurrent first readers wait for the one load and all
// see the same table, which never changes afterwards.
class ProfileTable {
 public:
  using Loader = std::function<ProfilesFile()>;
  explicit ProfileTable(Loader loader) : loader_(std::move(loader)) {}
  const ProfilesFile& get() const;

 private:
  Loader loader_;
  mutable std::once_flag once_;
  mutable ProfilesFile table_;
};

}  // namespace quillor::journal
