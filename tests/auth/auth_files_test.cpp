#include <gtest/gtest.h>

#include <string>

#include "auth/cache.hpp"
#include "auth/tokens.hpp"
#include "core/controller_rig.hpp"
#include "runtime/files.hpp"

namespace quillor::testing {
namespace {

TEST(AccessToken, ReadFromTokensJson) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    // An empty string here is a token that was found, while nullopt means that none could be read,
    // so the two must not be merged.
    std::optional<std::string> token;
  };
  const Row rows[] = {
      {"no file", std::nullopt, std::nullopt},
      {"token", R"({"accessToken":"abc","refreshToken":"r"})", "abc"},
      {"empty token counts", R"({"accessToken":""})", ""},
      {"white space around", " \n{\"accessToken\":\"abc\"}\t\n", "abc"},
      {"number", R"({"accessToken":42})", std::nullopt},
      {"null", R"({"accessToken":null})", std::nullopt},
      {"missing member", R"({"refreshToken":"r"})", std::nullopt},
      {"array", R"(["accessToken","abc"])", std::nullopt},
      {"repeated key keeps the last", R"({"accessToken":"old","accessToken":"new"})", "new"},
      {"trailing text", R"({"accessToken":"abc"} x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"accessToken\":\"abc\"}", std::nullopt},
      {"not UTF-8", "{\"accessToken\":\"a\xff\"}", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row keeps one row's tokens.json from answering for the next,
    // above all for the row that expects no file.
    TempDir dir;
    const auto path = dir.path() / "tokens.json";
    // Content that is an empty string still creates a file of zero bytes, so "empty file" and "no
    // file" reach the reader as different cases.
    if (row.content) {
      ASSERT_TRUE(write_file_atomically(path, *row.content, 0600).ok());
    }
    EXPECT_EQ(auth::read_access_token(path), row.token);
  }
  TempDir dir;
  EXPECT_EQ(auth::read_access_token(dir.path()), std::nullopt);  // a directory
}

// The kind "settings" is the exception to the kind-plus-.json naming. The rig in
// core_sync_test.cpp gives the sync link the same directory that holds settings.json, so the
// separate name keeps the cache off the settings file itself.
TEST(CachePath, SettingsKindIsStoredAsSettingsSync) {
  EXPECT_EQ(auth::cache_path("/c", "settings"), std::filesystem::path("/c/settings-sync.json"));
  EXPECT_EQ(auth::cache_path("/c", "snippets"), std::filesystem::path("/c/snippets.json"));
  EXPECT_EQ(auth::cache_path("/c", "wordlist"), std::filesystem::path("/c/wordlist.json"));
}

TEST(SyncEnvelope, SnippetDocuments) {
  using auth::Snippet;
  struct Row {
    const char* name;
    const char* text;
    std::optional<auth::Versioned<Snippet>> expected;  // none: invalid
    const char* fault = nullptr;                       // when invalid: part of the error text
  };
  const Row rows[] = {
      {"object form",
       R"({"version":3,"data":[{"trigger":"mvh","expansion":"Med vänliga hälsningar","label":"L"}]})",
       auth::Versioned<Snippet>{3, {{"mvh", "Med vänliga hälsningar", "L"}}}},
      {"items names the list", R"({"items":[{"trigger":"a","expansion":"b"}]})",
       auth::Versioned<Snippet>{0, {{"a", "b", ""}}}},
      {"empty object", "{}", auth::Versioned<Snippet>{}},
      {"other members skipped",
       R"({"x":{"k":1,"k":2},"version":1,"data":[{"trigger":"a","expansion":"b","y":[1]}]})",
       auth::Versioned<Snippet>{1, {{"a", "b", ""}}}},
      {"array form", R"([7,[["a","b"],["c","d","e"]]])",
       auth::Versioned<Snippet>{7, {{"a", "b", ""}, {"c", "d", "e"}}}},
      {"array form, version only", "[7]", auth::Versioned<Snippet>{7, {}}},
      {"blank and repeated triggers stay",
       R"({"data":[{"trigger":" ","expansion":""},{"trigger":" ","expansion":"x"}]})",
       auth::Versioned<Snippet>{0, {{" ", "", ""}, {" ", "x", ""}}}},
      {"largest version", R"({"version":18446744073709551615})",
       auth::Versioned<Snippet>{18446744073709551615ull, {}}},
      {"data and items", R"({"data":[],"items":[]})", std::nullopt},
      {"version twice", R"({"version":1,"version":2})", std::nullopt},
      {"the first repeat in text order is named",
       R"({"version":1,"version":2,"data":[],"data":[]})", std::nullopt, "repeated key /version"},
      {"member twice in an element", R"({"data":[{"trigger":"a","trigger":"b","expansion":"c"}]})",
       std::nullopt},
      {"version with fraction", R"({"version":3.0})", std::nullopt},
      {"negative version", R"({"version":-1})", std::nullopt},
      {"version beyond 64 bits", R"({"version":18446744073709551616})", std::nullopt},
      {"version as text", R"({"version":"3"})", std::nullopt},
      {"missing expansion", R"({"data":[{"trigger":"a"}]})", std::nullopt},
      {"label null", R"({"data":[{"trigger":"a","expansion":"b","label":null}]})", std::nullopt},
      {"one bad element spoils the list", R"({"data":[{"trigger":"a","expansion":"b"},5]})",
       std::nullopt},
      {"array element too long", R"([1,[["a","b","c","d"]]])", std::nullopt},
      {"array element too short", R"([1,[["a"]]])", std::nullopt},
      {"envelope array too long", R"([1,[],2])", std::nullopt},
      {"list not an array", R"({"data":{}})", std::nullopt},
      {"trailing text", R"({} {})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"blank", "  \n", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = auth::read_versioned<Snippet>(row.text);
    ASSERT_EQ(read.ok(), row.expected.has_value()) << (read ? "" : read.error().chain());
    if (row.expected) {
      EXPECT_EQ(*read, *row.expected);
    } else if (row.fault != nullptr) {
      EXPECT_NE(read.error().chain().find(row.fault), std::string::npos) << read.error().chain();
    }
  }
}

// Weights are numbers without a range check: -0.5 and 0 are kept, and so is an empty term. A
// missing weight becomes 1.0, but an explicit null is refused, so leaving the member out and
// setting it to null are not the same.
TEST(SyncEnvelope, WordListDocuments) {
  using auth::WordlistEntry;
  struct Row {
    const char* name;
    const char* text;
    std::optional<auth::Versioned<WordlistEntry>> expected;
  };
  const Row rows[] = {
      {"weight default", R"({"data":[{"term":"anamnes"}]})",
       auth::Versioned<WordlistEntry>{0, {{"anamnes", 1.0}}}},
      {"integer weight", R"({"data":[{"term":"a","weight":2}]})",
       auth::Versioned<WordlistEntry>{0, {{"a", 2.0}}}},
      {"any weight stays", R"({"data":[{"term":"a","weight":-0.5},{"term":"","weight":0}]})",
       auth::Versioned<WordlistEntry>{0, {{"a", -0.5}, {"", 0.0}}}},
      {"array form", R"([2,[["a"],["b",3.5]]])",
       auth::Versioned<WordlistEntry>{2, {{"a", 1.0}, {"b", 3.5}}}},
      {"weight null", R"({"data":[{"term":"a","weight":null}]})", std::nullopt},
      {"weight text", R"({"data":[{"term":"a","weight":"2"}]})", std::nullopt},
      {"term missing", R"({"data":[{"weight":2}]})", std::nullopt},
      {"weight twice", R"({"items":[{"term":"a","weight":1,"weight":2}]})", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = auth::read_versioned<WordlistEntry>(row.text);
    ASSERT_EQ(read.ok(), row.expected.has_value()) << (read ? "" : read.error().chain());
    if (row.expected) {
      EXPECT_EQ(*read, *row.expected);
    }
  }
}

// Follows load_cache through a missing file, a readable one and a malformed one in the same
// directory. The caller gets no error in any of them, so version zero is the sign that there is no
// usable cache.
TEST(LoadCache, MissingOrBadFilesReadAsVersionZeroAndStayWhereTheyAre) {
  TempDir dir;
  EXPECT_EQ(auth::load_cache<auth::Snippet>(dir.path(), "snippets"),
            auth::Versioned<auth::Snippet>{});
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // nothing created

  // Line breaks and indentation are accepted, and the entry omits its weight, so the expected 1.0
  // comes from the reader's default and not from the file.
  ASSERT_TRUE(
      write_file_atomically(dir.path() / "wordlist.json",
                            "{\n  \"version\": 4,\n  \"data\": [\n    {\"term\": \"å\"}\n  ]\n}")
          .ok());
  EXPECT_EQ(auth::load_cache<auth::WordlistEntry>(dir.path(), "wordlist"),
            (auth::Versioned<auth::WordlistEntry>{4, {{"å", 1.0}}}));

  // This is valid JSON with version 1, but its snippet lacks an expansion. The version is dropped
  // together with the list, so the result is version 0 and not version 1 with nothing in it.
  const std::string bad = R"({"version":1,"data":[{"trigger":"a"}]})";
  ASSERT_TRUE(write_file_atomically(dir.path() / "snippets.json", bad).ok());
  EXPECT_EQ(auth::load_cache<auth::Snippet>(dir.path(), "snippets"),
            auth::Versioned<auth::Snippet>{});
  // Loading neither deletes nor rewrites a file it cannot use; the bytes are compared to show it.
  EXPECT_EQ(*read_file(dir.path() / "snippets.json"), bad);

  std::filesystem::create_directory(dir.path() / "other");
  EXPECT_EQ(auth::load_cache<auth::Snippet>(dir.path() / "other" / "..", "other"),
            auth::Versioned<auth::Snippet>{});  // a directory named like the cache
}

}  // namespace
}  // namespace quillor::testing
