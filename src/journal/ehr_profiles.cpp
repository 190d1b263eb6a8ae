/*
 * Turns the JSON table of journal systems into records and lays the user's file over the built-in
 * one. Text passes through one reader for both sources, which stops at the first fault, so a
 * half-read file is not merged. The merge keeps the built-in order and changes only what the
 * override names. ProfileTable defers this work to the first reader and then hands out references
 * to the single result.
 */
#include "journal/ehr_profiles.hpp"

#include <array>

#include "journal/builtin_ehr_profiles.hpp"
#include "journal/record_reader.hpp"
#include "runtime/files.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "runtime/unicode.hpp"

namespace quillor::journal {
namespace {

constexpr std::string_view kLogTarget = "quillor_dictate_desktop::ehr";
constexpr const char* kFileName = "ehr-profiles.json";

// read_system picks members by position in this array: m[0] is "id" and m[3] is
// "windowTitleContains". Reordering or inserting an entry means renumbering those uses.
constexpr std::array<MemberSpec, 4> kSystemMembers{{
    {"id", true},
    {"displayName", true},
    {"processNames", false},
    {"windowTitleContains", false},
}};
// Positions matter here too: read_profiles takes m[0], m[1] and m[2] in this order.
constexpr std::array<MemberSpec, 3> kFileMembers{{
    {"systems", false},
    {"remoteProcessNames", false},
    {"remoteTitleContains", false},
}};

// `pointer` is the place of this record within the document, with the array index in it, so a
// fault in the third system is reported under index 2. Each member extends it with its own key.
Result<EhrSystem> read_system(const JsonDocument& doc, const OrderedJson& value,
                              const std::string& pointer) {
  auto members = record_members(doc, value, pointer, "struct EhrSystem", kSystemMembers);
  if (!members) return Err(std::move(members).error());
  const auto& m = *members;
  EhrSystem system;
  auto id = read_string(doc, m[0], child_pointer(pointer, "id"));
  if (!id) return Err(std::move(id).error());
  auto name = read_string(doc, m[1], child_pointer(pointer, "displayName"));
  if (!name) return Err(std::move(name).error());
  auto processes = read_string_list(doc, m[2], child_pointer(pointer, "processNames"));
  if (!processes) return Err(std::move(processes).error());
  auto titles = read_string_list(doc, m[3], child_pointer(pointer, "windowTitleContains"));
  if (!titles) return Err(std::move(titles).error());
  return EhrSystem{std::move(*id), std::move(*name), std::move(*processes), std::move(*titles)};
}

}  // namespace

// The pointer leads into `systems` and holds only while that vector is neither changed nor
// destroyed. An unknown id gives nullptr, which callers must test.
const EhrSystem* ProfilesFile::find(std::string_view id) const {
  for (const auto& system : systems)
    if (system.id == id) return &system;
  return nullptr;
}

std::string_view builtin_ehr_profiles_json() {
  return kBuiltinEhrProfilesJson;
}

Result<ProfilesFile> read_profiles(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return Err(std::move(doc).error());
  auto members = record_members(*doc, doc->root(), "", "struct ProfilesFile", kFileMembers);
  if (!members) return Err(std::move(members).error());
  const auto& m = *members;
  ProfilesFile file;
  // An absent "systems" member arrives as a null pointer and leaves the list empty. The test is
  // needed because the array is walked here directly.
  if (m[0] != nullptr) {
    if (!m[0]->is_array()) return Err(invalid_type(*doc, *m[0], "a sequence", "/systems"));
    for (std::size_t i = 0; i < m[0]->size(); ++i) {
      auto system = read_system(*doc, (*m[0])[i], child_pointer("/systems", i));
      if (!system) return Err(std::move(system).error());
      file.systems.push_back(std::move(*system));
    }
  }
  auto remote = read_string_list(*doc, m[1], "/remoteProcessNames");
  if (!remote) return Err(std::move(remote).error());
  file.remote_process_names = std::move(*remote);
  auto titles = read_string_list_map(*doc, m[2], "/remoteTitleContains");
  if (!titles) return Err(std::move(titles).error());
  file.remote_title_contains = std::move(*titles);
  return file;
}

// With base ids a, b and override ids b, c the result is a, b (the override's record), c. If the
// override repeats a new id, the first record is appended and the second then finds and replaces
// it.
ProfilesFile merge_profiles(ProfilesFile base, ProfilesFile override_file) {
  for (auto& system : override_file.systems) {
    bool replaced = false;
    for (auto& existing : base.systems) {
      if (existing.id == system.id) {
        existing = system;
        replaced = true;
        // Stopping at the first match fits ProfilesFile::find, which also returns the first system
        // with an id.
        break;
      }
    }
    if (!replaced) base.systems.push_back(std::move(system));
  }
  // An empty list counts as not given, so an override cannot clear the built-in client list. Title
  // entries below differ: an id with an empty list does overwrite.
  if (!override_file.remote_process_names.empty())
    base.remote_process_names = std::move(override_file.remote_process_names);
  for (auto& [id, fragments] : override_file.remote_title_contains)
    base.remote_title_contains[id] = std::move(fragments);
  return base;
}

ProfilesFile load_profiles(const Result<std::filesystem::path>& config_dir) {
  auto builtin = read_profiles(builtin_ehr_profiles_json());
  if (!builtin) panic("embedded ehr-profiles.json must be valid");
  // `*builtin` is not a plain local name, so without std::move the return would copy the table.
  if (!config_dir) return std::move(*builtin);
  auto text = read_file(*config_dir / kFileName);
  // The order of the two tests matters: `*text` may be read only once the file was read
  // successfully.
  if (!text || !is_valid_utf8(*text)) return std::move(*builtin);
  auto override_file = read_profiles(*text);
  if (!override_file) {
    log::warn(kLogTarget, "ignoring invalid ehr-profiles.json: {}",
              override_file.error().message());
    return std::move(*builtin);
  }
  return merge_profiles(std::move(*builtin), std::move(*override_file));
}

const ProfilesFile& ProfileTable::get() const {
  // If the loader throws, call_once leaves the flag unset and the next caller tries again. The
  // loader must not call get() on this same table, as it would wait for itself. Once call_once has
  // returned, table_ can be read without a lock.
  std::call_once(once_, [this] { table_ = loader_(); });
  return table_;
}

}  // namespace quillor::journal
