#pragma once
// The sync envelope and the local list caches (snippets.json, wordlist.json) as they are read.
// A list is taken whole or not at all: one element that does not read makes the whole document
// invalid, and an invalid or missing cache reads as version 0 with an empty list.
//
// Thread contract: synchronous file reads on the calling thread, without a lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json.hpp"
#include "runtime/result.hpp"

namespace quillor::auth {

struct Snippet {
  std::string trigger;
  std::string expansion;
  std::string label;  // optional when read; empty by default
  friend bool operator==(const Snippet&, const Snippet&) = default;
};

struct WordlistEntry {
  std::string term;
  double weight = 1.0;  // optional when read
  friend bool operator==(const WordlistEntry&, const WordlistEntry&) = default;
};

// One list with the version under which it was stored; 0 for a list that was never stored.
template <class T>
struct Versioned {
  std::uint64_t version = 0;
  std::vector<T> data;
  friend bool operator==(const Versioned&, const Versioned&) = default;
};

// The element of the kind "settings": one free JSON value (the synchronised settings object).
using SettingsElement = Json;

// The configuration directory joined with "{kind}.json"; the kind "settings" is stored as
// "settings-sync.json".
std::filesystem::path cache_path(const std::filesystem::path& config_dir, std::string_view kind);

// Reads one envelope document: an object with "version" and "data" (or "items"), or the array
// [version, list]; elements as objects by key or arrays by position. T is Snippet or
// WordlistEntry, or SettingsElement.
template <class T>
Result<Versioned<T>> read_versioned(std::string_view text);

// Reads a list of elements already parsed (a put command's argument, a cache's list) by the
// element rules. `repeated`: the repeats of the list's document, where the list sits at
// `pointer`; a key repeated inside an element object refuses the list.
template <class T>
Result<std::vector<T>> read_elements(const OrderedJson& list,
                                     const RepeatedKeys* repeated = nullptr,
                                     std::string_view pointer = {});

// The cached list of a kind ("snippets" with Snippet, "wordlist" with WordlistEntry). Never
// fails; logs nothing; a bad file is left where it is.
template <class T>
Versioned<T> load_cache(const std::filesystem::path& config_dir, std::string_view kind);

}  // namespace quillor::auth
