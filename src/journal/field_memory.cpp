#include "journal/field_memory.hpp"

#include <fmt/format.h>

#include <array>

#include "journal/log_text.hpp"
#include "journal/record_reader.hpp"
#include "runtime/files.hpp"
#include "runtime/log.hpp"
#include "runtime/unicode.hpp"
#include "settings/settings.hpp"

namespace quillor::journal {
namespace {

constexpr std::string_view kFieldMapTarget = "quillor_dictate_desktop::ehr::fieldmap";
constexpr std::string_view kJournalTarget = "quillor_dictate_desktop::journal";

// The first three entries must stay the text members in the order of `strings` in read_locator,
// which pairs the two arrays by index. "ordinal" and "nav" are then read at positions 3 and 4.
constexpr std::array<MemberSpec, 5> kLocatorMembers{{
    {"automationId", false},
    {"className", false},
    {"controlType", false},
    {"ordinal", false},
    {"nav", false},
}};
constexpr std::array<MemberSpec, 1> kMapsMembers{{{"systems", false}}};

Result<FieldLocator> read_locator(const JsonDocument& doc, const OrderedJson& value,
                                  const std::string& pointer) {
  auto members = record_members(doc, value, pointer, "struct FieldLocator", kLocatorMembers);
  if (!members) return Err(std::move(members).error());
  const auto& m = *members;
  FieldLocator locator;
  // Pointers into the local `locator`, so one loop can fill three fields: i = 1 reads "className"
  // into class_name.
  std::string* strings[] = {&locator.automation_id, &locator.class_name, &locator.control_type};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_string(doc, m[i], child_pointer(pointer, kLocatorMembers[i].key));
    if (!text) return Err(std::move(text).error());
    *strings[i] = std::move(*text);
  }
  auto ordinal = read_optional_u64(doc, m[3], child_pointer(pointer, "ordinal"));
  if (!ordinal) return Err(std::move(ordinal).error());
  locator.ordinal = *ordinal;
  auto nav = read_string(doc, m[4], child_pointer(pointer, "nav"));
  if (!nav) return Err(std::move(nav).error());
  locator.nav = std::move(*nav);
  return locator;
}

Result<std::map<std::string, FieldLocator>> read_headings(const JsonDocument& doc,
                                                          const OrderedJson& value,
                                                          const std::string& pointer) {
  if (!value.is_object()) return Err(invalid_type(doc, value, "a map", pointer));
  std::map<std::string, FieldLocator> out;
  for (const auto& [heading, locator_value] : value.items()) {
    auto locator =
        read_map_entry(doc, locator_value, child_pointer(pointer, heading), read_locator);
    if (!locator) return Err(std::move(locator).error());
    out[heading] = std::move(*locator);
  }
  return out;
}

OrderedJson locator_to_json(const FieldLocator& locator) {
  OrderedJson o = OrderedJson::object();
  if (!locator.automation_id.empty()) o["automationId"] = locator.automation_id;
  if (!locator.class_name.empty()) o["className"] = locator.class_name;
  if (!locator.control_type.empty()) o["controlType"] = locator.control_type;
  // This tests whether an ordinal is present, not its value, so an ordinal of 0 is written.
  if (locator.ordinal) o["ordinal"] = *locator.ordinal;
  if (!locator.nav.empty()) o["nav"] = locator.nav;
  return o;
}

}  // namespace

Result<FieldMaps> read_field_maps(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return Err(std::move(doc).error());
  auto members = record_members(*doc, doc->root(), "", "struct FieldMaps", kMapsMembers);
  if (!members) return Err(std::move(members).error());
  FieldMaps maps;
  const OrderedJson* systems = (*members)[0];
  if (systems == nullptr) return maps;
  if (!systems->is_object()) return Err(invalid_type(*doc, *systems, "a map", "/systems"));
  for (const auto& [ehr, headings] : systems->items()) {
    const auto ehr_pointer = child_pointer("/systems", ehr);
    auto entry = read_map_entry(*doc, headings, ehr_pointer, read_headings);
    if (!entry) return Err(std::move(entry).error());
    maps.systems[ehr] = std::move(*entry);
  }
  return maps;
}

// "systems" is written even when the maps are empty, and a system without headings is kept as an
// empty object. The text therefore reads back with the same system ids.
std::string field_maps_to_text(const FieldMaps& maps) {
  OrderedJson systems = OrderedJson::object();
  for (const auto& [ehr, headings] : maps.systems) {
    OrderedJson entry = OrderedJson::object();
    for (const auto& [heading, locator] : headings) entry[heading] = locator_to_json(locator);
    systems[ehr] = std::move(entry);
  }
  OrderedJson root = OrderedJson::object();
  root["systems"] = std::move(systems);
  return write_json_text(root, 2);
}

// Callers cannot tell a missing file from a broken one. For forget this means that a broken file
// shows no entry, so it returns early and leaves that file as it is.
FieldMaps load_field_maps(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return {};
  auto maps = read_field_maps(*text);
  if (!maps) return {};
  return std::move(*maps);
}

FieldMaps FieldMemory::load() const {
  auto dir = config_dir_();
  if (!dir) return {};
  return load_field_maps(*dir / kFieldMemoryFileName);
}

// Replaces the whole file and merges nothing. Maps that a caller loaded earlier overwrite whatever
// was written in between; to drop one system use forget, which reads again under the lock.
void FieldMemory::save(const FieldMaps& maps) {
  auto dir = config_dir_();
  if (!dir) return;
  std::lock_guard lock(write_mutex_);
  save_locked(*dir / kFieldMemoryFileName, maps);
}

void FieldMemory::save_locked(const std::filesystem::path& path, const FieldMaps& maps) {
  std::error_code ec;
  // This must be asked before create_directories, or a directory just made would look old and keep
  // its default permissions. An existing directory's permissions are left alone.
  const bool existed = std::filesystem::exists(path.parent_path(), ec);
  std::filesystem::create_directories(path.parent_path(), ec);
  // The configuration directory holds tokens too: a new one is private to the user.
  if (!ec && !existed)
    std::filesystem::permissions(path.parent_path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  // `ec` may come from creating the directory or from restricting its permissions. Either failure
  // skips the write, so nothing is put into a new directory that could not be made private.
  Result<void> written =
      ec ? Result<void>(Err(Error(ec.message()).context("creating " + path.parent_path().string())))
         : write_file_atomically(path, field_maps_to_text(maps));
  if (!written)
    log::warn(kFieldMapTarget, "saving the journal field memory failed: {}",
              written.error().chain());
}

void FieldMemory::forget(std::string_view ehr) {
  auto dir = config_dir_();
  if (!dir) return;
  // The path is worked out once, so the read and the write below use the same file even if the
  // directory callback would answer differently later.
  const auto path = *dir / kFieldMemoryFileName;
  // Load, change and save under one lock, so a second forget reads what the first one wrote.
  std::lock_guard lock(write_mutex_);
  FieldMaps maps = load_field_maps(path);
  auto it = maps.systems.find(std::string(ehr));
  if (it == maps.systems.end()) return;
  maps.systems.erase(it);
  save_locked(path, maps);
  log::info(kJournalTarget, "ehr field memory cleared ehr={}", quoted_for_log(ehr));
}

}  // namespace quillor::journal
