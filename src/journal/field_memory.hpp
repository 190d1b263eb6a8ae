#pragma once
// The field memory: per EHR system and note heading, the learned input field of that system's
// note form, in ehr-fields.json of the configuration directory. On this platform nothing learns
// fields, so forgetting an EHR system is the only change that is ever written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.hpp"

namespace quillor::journal {

// One learned input field. This system stores, reads and removes locators, never interprets them.
struct FieldLocator {
  std::string automation_id;
  std::string class_name;
  std::string control_type;
  std::optional<std::uint64_t> ordinal;
  std::string nav;
  friend bool operator==(const FieldLocator&, const FieldLocator&) = default;
};

struct FieldMaps {
  // EHR id -> heading -> locator, both ordered by their bytes.
  std::map<std::string, std::map<std::string, FieldLocator>> systems;
  friend bool operator==(const FieldMaps&, const FieldMaps&) = default;
};

inline constexpr const char* kFieldMemoryFileName = "ehr-fields.json";

Result<FieldMaps> read_field_maps(std::string_view text);
// Two-space indentation, one member a line, empty members and a missing ordinal left out, no
// final line break.
std::string field_maps_to_text(const FieldMaps& maps);

// A missing, unreadable, non-UTF-8 or invalid file reads as empty maps, silently.
FieldMaps load_field_maps(const std::filesystem::path& path);

// The file's readers and its one writer. Writers are serialised and replace the file atomically,
// so an interrupted write never leaves a truncated memory and two overlapping forgets cannot
// bring a removed entry back.
//
// Thread contract: any thread; forget() blocks for a file read and an atomic write.
class FieldMemory {
 public:
  using ConfigDir = std::function<Result<std::filesystem::path>()>;
  explicit FieldMemory(ConfigDir config_dir) : config_dir_(std::move(config_dir)) {}

  // The memory as it is on disk now; empty maps without a configuration directory.
  FieldMaps load() const;
  // Writes the whole memory; a failure is logged with its chain of causes, not reported.
  void save(const FieldMaps& maps);
  // Removes what was learned for `ehr` (exact key). Nothing is written when there is no entry.
  void forget(std::string_view ehr);

 private:
  // Called with write_mutex_ held.
  void save_locked(const std::filesystem::path& path, const FieldMaps& maps);

  ConfigDir config_dir_;
  std::mutex write_mutex_;
};

}  // namespace quillor::journal
