#include "injection/profiles.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "injection/builtin_injection_profiles.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"
#include "runtime/unicode.hpp"

namespace quillor::injection {

namespace {

constexpr std::string_view kLogTarget = "quillor_dictate_desktop::injection::profiles";
constexpr const char* kFileName = "injection-profiles.json";

// One element of another type fails the whole list, so no shortened order gets through. An empty
// array is valid and gives an empty vector. `where` opens the error text and must already carry
// its quotes, as in "apps" entry "kate".
Result<std::vector<std::string>> read_method_list(const OrderedJson& value,
                                                  const std::string& where) {
  if (!value.is_array())
    return Err(where + " must be an array of strings, found " + json_type_name(value));
  std::vector<std::string> methods;
  methods.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) {
      return Err(where + " must be an array of strings, found an element that is " +
                 json_type_name(item));
    }
    methods.push_back(item.get<std::string>());
  }
  return methods;
}

// The file as text when it can be read whole and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses round the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // A round trip through scalar values changes the text exactly when it holds invalid UTF-8.
  if (from_scalars(to_scalars(text)) != text) return std::nullopt;
  return text;
}

}  // namespace

std::string_view builtin_injection_profiles_json() {
  return kBuiltinInjectionProfilesJson;
}

Result<InjectionProfiles> read_injection_profiles(std::string_view json_text) {
  auto parsed = parse_json_strict(json_text);
  if (!parsed) return Err(std::move(parsed).error());
  for (std::string_view key : {"default", "apps"}) {
    if (parsed->duplicate_keys.contains("/" + std::string(key)))
      return Err("member \"" + std::string(key) + "\" is given more than once");
  }
  const OrderedJson& root = parsed->value;
  if (!root.is_object())
    return Err("injection profiles must be an object, found " + json_type_name(root));

  InjectionProfiles profiles;
  if (auto it = root.find("default"); it != root.end()) {
    auto methods = read_method_list(*it, "\"default\"");
    if (!methods) return Err(std::move(methods).error());
    profiles.default_methods = std::move(*methods);
  }
  if (auto it = root.find("apps"); it != root.end()) {
    if (!it->is_object()) return Err("\"apps\" must be an object, found " + json_type_name(*it));
    for (const auto& [key, value] : it->items()) {
      auto methods = read_method_list(value, "\"apps\" entry \"" + key + "\"");
      if (!methods) return Err(std::move(methods).error());
      profiles.apps[key] = std::move(*methods);
    }
  }
  return profiles;
}

InjectionProfiles load_injection_profiles(const std::filesystem::path& config_dir) {
  auto builtin = read_injection_profiles(builtin_injection_profiles_json());
  if (!builtin) panic("embedded profiles.json must be valid");
  InjectionProfiles base = std::move(*builtin);

  const auto text = read_utf8_file(config_dir / kFileName);
  if (!text) return base;

  auto override_profiles = read_injection_profiles(*text);
  if (!override_profiles) {
    log::warn(kLogTarget, "ignoring invalid injection-profiles.json: {}",
              override_profiles.error().chain());
    return base;
  }
  // An empty "default" list cannot clear the built-in order, whether it was left out or written as
  // []. An application entry is different: an empty list there does replace the built-in one.
  if (!override_profiles->default_methods.empty()) {
    base.default_methods = std::move(override_profiles->default_methods);
  }
  // Keys as written, in ascending byte order, so of two keys that lower-case alike the one that
  // sorts last wins.
  for (auto& [key, methods] : override_profiles->apps) {
    // With "Kate" and "kate" both in the file, 'K' (0x4B) sorts before 'k' (0x6B), so "kate" is
    // assigned last and its list stays. A built-in entry is replaced only if its own key is
    // already in lower case, since the base keys are not folded.
    base.apps[to_lower_full(key)] = std::move(methods);
  }
  return base;
}

}  // namespace quillor::injection
