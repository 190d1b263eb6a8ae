#include "auth/cache.hpp"

#include <fmt/format.h>

#include <optional>
#include <type_traits>

#include "runtime/files.hpp"
#include "runtime/json.hpp"

namespace quillor::auth {
namespace {

// Splits a JSON pointer ("/data/0/term") into its reference tokens, still escaped; the tokens
// compared here ("data", "items", indexes) contain neither "~" nor "/".
std::vector<std::string_view> pointer_tokens(std::string_view pointer) {
  std::vector<std::string_view> out;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);  // the leading "/"
    const auto next = pointer.find('/');
    out.push_back(pointer.substr(0, next));
    if (next == std::string_view::npos) break;
    pointer.remove_prefix(next);
  }
  return out;
}

Result<std::string> string_member(const OrderedJson& v, std::string_view name) {
  if (!v.is_string()) {
    return Err(fmt::format("\"{}\" is {}, not a string", name, json_type_name(v)));
  }
  return v.get<std::string>();
}

Result<double> number_member(const OrderedJson& v, std::string_view name) {
  if (!v.is_number()) {
    return Err(fmt::format("\"{}\" is {}, not a number", name, json_type_name(v)));
  }
  return v.get<double>();
}

// Element readers: the members of the table by exact key (others skipped), or the values by
// position in the table's order with trailing optional positions left out.
Result<Snippet> read_element(const OrderedJson& v, const Snippet*) {
  Snippet out;
  if (v.is_object()) {
    bool trigger = false, expansion = false;
    for (const auto& [key, value] : v.items()) {
      if (key == "trigger") {
        auto s = string_member(value, key);
        if (!s) return Err(std::move(s).error());
        out.trigger = std::move(*s);
        trigger = true;
      } else if (key == "expansion") {
        auto s = string_member(value, key);
        if (!s) return Err(std::move(s).error());
        out.expansion = std::move(*s);
        expansion = true;
      } else if (key == "label") {
        auto s = string_member(value, key);
        if (!s) return Err(std::move(s).error());
        out.label = std::move(*s);
      }
    }
    if (!trigger) return Err("snippet without \"trigger\"");
    if (!expansion) return Err("snippet without \"expansion\"");
    return out;
  }
  if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) {
      return Err(fmt::format("snippet of {} positions, expected 2 or 3", v.size()));
    }
    auto trigger = string_member(v[0], "trigger");
    if (!trigger) return Err(std::move(trigger).error());
    auto expansion = string_member(v[1], "expansion");
    if (!expansion) return Err(std::move(expansion).error());
    out.trigger = std::move(*trigger);
    out.expansion = std::move(*expansion);
    if (v.size() == 3) {
      auto label = string_member(v[2], "label");
      if (!label) return Err(std::move(label).error());
      out.label = std::move(*label);
    }
    return out;
  }
  return Err(fmt::format("snippet is {}", json_type_name(v)));
}

Result<WordlistEntry> read_element(const OrderedJson& v, const WordlistEntry*) {
  WordlistEntry out;
  if (v.is_object()) {
    bool term = false;
    for (const auto& [key, value] : v.items()) {
      if (key == "term") {
        auto s = string_member(value, key);
        if (!s) return Err(std::move(s).error());
        out.term = std::move(*s);
        term = true;
      } else if (key == "weight") {
        auto w = number_member(value, key);
        if (!w) return Err(std::move(w).error());
        out.weight = *w;
      }
    }
    if (!term) return Err("word-list entry without \"term\"");
    return out;
  }
  if (v.is_array()) {
    if (v.empty() || v.size() > 2) {
      return Err(fmt::format("word-list entry of {} positions, expected 1 or 2", v.size()));
    }
    auto term = string_member(v[0], "term");
    if (!term) return Err(std::move(term).error());
    out.term = std::move(*term);
    if (v.size() == 2) {
      auto w = number_member(v[1], "weight");
      if (!w) return Err(std::move(w).error());
      out.weight = *w;
    }
    return out;
  }
  return Err(fmt::format("word-list entry is {}", json_type_name(v)));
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
  for (const auto& pointer : parsed->duplicate_keys) {
    const auto tokens = pointer_tokens(pointer);
    if (tokens.size() == 1 && doc.is_object()) {
      return Err(fmt::format("repeated key {}", pointer));
    }
    // A settings element is a free value: a repeated key there keeps its last value.
    if (tokens.size() == 3 && list && tokens[0] == list_token &&
        !std::is_same_v<T, SettingsElement>) {
      return Err(fmt::format("repeated key {}", pointer));
    }
  }

  if (list) {
    auto elements = read_elements<T>(*list);
    if (!elements) return Err(std::move(elements).error());
    out.data = std::move(*elements);
  }
  return out;
}

template <class T>
Result<std::vector<T>> read_elements(const OrderedJson& list) {
  if (!list.is_array()) return Err(fmt::format("the list is {}", json_type_name(list)));
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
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
  if (!list) return {};
  return std::move(*list);
}

template Result<Versioned<Snippet>> read_versioned<Snippet>(std::string_view);
template Result<Versioned<WordlistEntry>> read_versioned<WordlistEntry>(std::string_view);
template Result<Versioned<SettingsElement>> read_versioned<SettingsElement>(std::string_view);
template Result<std::vector<Snippet>> read_elements<Snippet>(const OrderedJson&);
template Result<std::vector<WordlistEntry>> read_elements<WordlistEntry>(const OrderedJson&);
template Result<std::vector<SettingsElement>> read_elements<SettingsElement>(const OrderedJson&);
template Versioned<SettingsElement> load_cache<SettingsElement>(const std::filesystem::path&,
                                                                std::string_view);
template Versioned<Snippet> load_cache<Snippet>(const std::filesystem::path&, std::string_view);
template Versioned<WordlistEntry> load_cache<WordlistEntry>(const std::filesystem::path&,
                                                            std::string_view);

}  // namespace quillor::auth
