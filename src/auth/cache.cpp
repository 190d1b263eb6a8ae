#include "auth/cache.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "runtime/files.hpp"
#include "runtime/json_reader.hpp"

namespace quillor::auth {
namespace {

// Wording of the caches' refusals; `record` names the element kind for a missing field.
JsonReader::Wording cache_wording(std::string_view record) {
  // The lambda keeps only a view of `record`, so the text must outlive the reader; the callers
  // pass constants with static storage. The missing case is handled first and does not touch
  // f.value.
  return [record](const JsonFault& f) {
    if (f.kind == JsonFault::Kind::missing) {
      return Error(fmt::format("{} without \"{}\"", record, f.key));
    }
    return Error(fmt::format("\"{}\" is {}, not {}", f.key, json_type_name(*f.value), f.expected));
  };
}

constexpr std::string_view kSnippet = "snippet";
constexpr std::string_view kWordlistEntry = "word-list entry";

// Element readers: the fields by exact key (others skipped), or by position in the fields'
// order with trailing optional positions left out.
Result<Snippet> read_element(const OrderedJson& v, const Snippet*) {
  if (!v.is_object() && !v.is_array()) return Err(fmt::format("snippet is {}", json_type_name(v)));
  // The array form is positional: ["brb", "be right back"] gives trigger and expansion and leaves
  // the label empty.
  if (v.is_array() && (v.size() < 2 || v.size() > 3)) {
    return Err(fmt::format("snippet of {} positions, expected 2 or 3", v.size()));
  }
  JsonReader r(v, "", nullptr, cache_wording(kSnippet), {"trigger", "expansion", "label"});
  Snippet out;
  for (const auto& [field, value] : r.present_fields()) {
    auto s = r.as<std::string>(*value, field, "a string");
    if (!s) return Err(std::move(s).error());
    if (field == "trigger")
      out.trigger = std::move(*s);
    else if (field == "expansion")
      out.expansion = std::move(*s);
    else
      out.label = std::move(*s);
  }
  // Only the label is optional. Empty text is not refused here.
  for (const std::string_view required : {"trigger", "expansion"}) {
    if (!r.has(required)) return r.fail(JsonFault::Kind::missing, required);
  }
  return out;
}

// The unnamed pointer is never read; its type only selects the overload for the element type.
Result<WordlistEntry> read_element(const OrderedJson& v, const WordlistEntry*) {
  if (!v.is_object() && !v.is_array()) {
    return Err(fmt::format("word-list entry is {}", json_type_name(v)));
  }
  if (v.is_array() && (v.empty() || v.size() > 2)) {
    return Err(fmt::format("word-list entry of {} positions, expected 1 or 2", v.size()));
  }
  JsonReader r(v, "", nullptr, cache_wording(kWordlistEntry), {"term", "weight"});
  // A missing weight keeps the default 1.0, so ["foo"] reads as the term foo with weight 1.0.
  WordlistEntry out;
  for (const auto& [field, value] : r.present_fields()) {
    if (field == "term") {
      auto s = r.as<std::string>(*value, field, "a string");
      if (!s) return Err(std::move(s).error());
      out.term = std::move(*s);
    } else {
      auto w = r.as<double>(*value, field, "a number");
      if (!w) return Err(std::move(w).error());
      out.weight = *w;
    }
  }
  if (!r.has("term")) return r.fail(JsonFault::Kind::missing, "term");
  return out;
}

// A settings element is any JSON value, taken whole.
Result<SettingsElement> read_element(const OrderedJson& v, const SettingsElement*) {
  return SettingsElement(v);
}

Result<std::uint64_t> read_version(const OrderedJson& v) {
  // Integers only: 3.0, 1e3, negative numbers and values beyond 64 bits are refused.
  if (auto n = json_integer<std::uint64_t>(v)) return *n;
  return Err("\"version\" is not an unsigned 64-bit integer");
}

}  // namespace

std::filesystem::path cache_path(const std::filesystem::path& config_dir, std::string_view kind) {
  const std::string_view stem = kind == "settings" ? std::string_view("settings-sync") : kind;
  return config_dir / fmt::format("{}.json", stem);
}

template <class T>
Result<Versioned<T>> read_versioned(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return Err(std::move(parsed).error());
  const OrderedJson& doc = parsed->value;

  Versioned<T> out;
  const OrderedJson* list = nullptr;
  std::string_view list_token;  // where the list sits, for the repeated-key check
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      if (key == "version") {
        auto version = read_version(value);
        if (!version) return Err(std::move(version).error());
        out.version = *version;
      } else if (key == "data" || key == "items") {
        // Both name the list, so an envelope with both holds its list twice.
        if (list) return Err("envelope with both \"data\" and \"items\"");
        list = &value;
      }
    }
    if (list) list_token = doc.contains("data") ? "data" : "items";
  } else if (doc.is_array()) {
    if (doc.size() > 2) {
      return Err(fmt::format("envelope of {} positions, expected at most 2", doc.size()));
    }
    if (!doc.empty()) {
      auto version = read_version(doc[0]);
      if (!version) return Err(std::move(version).error());
      out.version = *version;
    }
    if (doc.size() == 2) {
      list = &doc[1];
      list_token = "1";
    }
  } else {
    return Err(fmt::format("envelope is {}", json_type_name(doc)));
  }

  // A key repeated in the envelope object or in an element object makes the document invalid;
  // inside members that are skipped anyway a repetition does not matter.
  const RepeatedKeys& repeated = parsed->duplicate_keys;
  if (doc.is_object()) {
    if (auto pointer = repeated.repeat_in("")) return Err(fmt::format("repeated key {}", *pointer));
  }

  if (list) {
    auto elements = read_elements<T>(*list, &repeated, "/" + std::string(list_token));
    if (!elements) return Err(std::move(elements).error());
    out.data = std::move(*elements);
  }
  return out;
}

template <class T>
Result<std::vector<T>> read_elements(const OrderedJson& list, const RepeatedKeys* repeated,
                                     std::string_view pointer) {
  if (!list.is_array()) return Err(fmt::format("the list is {}", json_type_name(list)));
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // A settings element is a free value: a repeated key there keeps its last value.
    if (repeated && !repeated->empty() && !std::is_same_v<T, SettingsElement>) {
      if (auto key = repeated->repeat_in(fmt::format("{}/{}", pointer, i)))
        return Err(
            Error(fmt::format("repeated key {}", *key)).context(fmt::format("element {}", i)));
    }
    auto element = read_element(list[i], static_cast<const T*>(nullptr));
    if (!element) return Err(std::move(element).error().context(fmt::format("element {}", i)));
    out.push_back(std::move(*element));
  }
  return out;
}

template <class T>
Versioned<T> load_cache(const std::filesystem::path& config_dir, std::string_view kind) {
  auto text = read_file(cache_path(config_dir, kind));
  if (!text) return {};
  auto list = read_versioned<T>(*text);
  // The version is dropped along with the list, so a caller never gets a stored version paired
  // with a list that did not read.
  if (!list) return {};
  return std::move(*list);
}

template Result<Versioned<Snippet>> read_versioned<Snippet>(std::string_view);
template Result<Versioned<WordlistEntry>> read_versioned<WordlistEntry>(std::string_view);
template Result<Versioned<SettingsElement>> read_versioned<SettingsElement>(std::string_view);
template Result<std::vector<Snippet>> read_elements<Snippet>(const OrderedJson&,
                                                             const RepeatedKeys*, std::string_view);
template Result<std::vector<WordlistEntry>> read_elements<WordlistEntry>(const OrderedJson&,
                                                                         const RepeatedKeys*,
                                                                         std::string_view);
template Result<std::vector<SettingsElement>> read_elements<SettingsElement>(const OrderedJson&,
                                                                             const RepeatedKeys*,
                                                                             std::string_view);
template Versioned<SettingsElement> load_cache<SettingsElement>(const std::filesystem::path&,
                                                                std::string_view);
template Versioned<Snippet> load_cache<Snippet>(const std::filesystem::path&, std::string_view);
template Versioned<WordlistEntry> load_cache<WordlistEntry>(const std::filesystem::path&,
                                                            std::string_view);

}  // namespace quillor::auth
