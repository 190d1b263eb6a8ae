#pragma once
// Writing the sync envelope and its elements: members in fixed order ("version" then "data",
// never "items"), every member present, weights always with a fraction or an exponent, settings
// elements with their keys in byte order at every level. Cache files use the pretty layout (two
// spaces, no final line break), requests and command answers the compact one.

#include <string>
#include <vector>

#include "auth/cache.hpp"
#include "runtime/json.hpp"

namespace quillor::auth {

enum class JsonLayout { Compact, Pretty };

OrderedJson element_to_json(const Snippet& s);
OrderedJson element_to_json(const WordlistEntry& e);
OrderedJson element_to_json(const SettingsElement& v);

// T is Snippet, WordlistEntry or SettingsElement.
template <class T>
std::string write_versioned(const Versioned<T>& list, JsonLayout layout);

// The list alone as a compact JSON array (what the list commands answer).
template <class T>
OrderedJson list_to_json(const std::vector<T>& list);

}  // namespace quillor::auth
