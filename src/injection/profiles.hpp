#pragma once
// Per-application order of the writing methods: the built-in table, optionally extended by
// injection-profiles.json in the configuration directory. Built once at setup, read-only after,
// so any thread may read it without a lock.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace quillor::injection {

struct InjectionProfiles {
  // The order for applications without an entry (the file's member "default").
  std::vector<std::string> default_methods;
  // Application key -> method order. std::map keeps keys in ascending byte order, the order in
  // which the engine's substring search walks them.
  std::map<std::string, std::vector<std::string>> apps;

  friend bool operator==(const InjectionProfiles&, const InjectionProfiles&) = default;
};

// The built-in table's JSON text, embedded from config/injection-profiles.json at build time.
std::string_view builtin_injection_profiles_json();

// Reads the JSON form: optional "default" (array of strings) and "apps" (object of arrays of
// strings); other members are ignored; "default" or "apps" twice, a wrong type or trailing
// content is an error; within "apps" the later of two equal keys wins.
Result<InjectionProfiles> read_injection_profiles(std::string_view json_text);

// The built-in table merged with `config_dir`/injection-profiles.json. Never fails: a missing or
// unreadable file is silently ignored, an invalid one is ignored with a warning.
InjectionProfiles load_injection_profiles(const std::filesystem::path& config_dir);

}  // namespace quillor::injection
