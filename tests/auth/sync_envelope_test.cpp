#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <limits>
#include <string>

#include "auth/json_equal.hpp"
#include "auth/sync_caches.hpp"
#include "auth/sync_envelope.hpp"
#include "injection/log_capture.hpp"
#include "sync_rig.hpp"

namespace quillor::testing {
namespace {

using auth::JsonLayout;
using auth::SettingsElement;
using auth::Snippet;
using auth::Versioned;
using auth::WordlistEntry;

TEST(EnvelopeWriting, CacheFileFormsByteForByte) {
  struct Row {
    const char* name;
    std::string written;
    const char* expected;
  };
  const Row rows[] = {
      {"snippets, label always written",
       auth::write_versioned(
           Versioned<Snippet>{3, {{"ua", "utan anmärkning", ""}, {"q\"\\", "a\nb\x01", "L"}}},
           JsonLayout::Pretty),
       "{\n  \"version\": 3,\n  \"data\": [\n    {\n      \"trigger\": \"ua\",\n"
       "      \"expansion\": \"utan anmärkning\",\n      \"label\": \"\"\n    },\n    {\n"
       "      \"trigger\": \"q\\\"\\\\\",\n      \"expansion\": \"a\\nb\\u0001\",\n"
       "      \"label\": \"L\"\n    }\n  ]\n}"},
      {"weights always with a fraction or an exponent",
       auth::write_versioned(
           Versioned<WordlistEntry>{18446744073709551615ull,
                                    {{"Waran", 2.0}, {"a", 0.1}, {"b", 1e21}, {"c", -0.0}}},
           JsonLayout::Pretty),
       "{\n  \"version\": 18446744073709551615,\n  \"data\": [\n    {\n"
       "      \"term\": \"Waran\",\n      \"weight\": 2.0\n    },\n    {\n"
       "      \"term\": \"a\",\n      \"weight\": 0.1\n    },\n    {\n"
       "      \"term\": \"b\",\n      \"weight\": 1e21\n    },\n    {\n"
       "      \"term\": \"c\",\n      \"weight\": -0.0\n    }\n  ]\n}"},
      {"empty list on the line of its key",
       auth::write_versioned(Versioned<Snippet>{0, {}}, JsonLayout::Pretty),
       "{\n  \"version\": 0,\n  \"data\": []\n}"},
      {"settings element in key order at every level",
       auth::write_versioned(
           Versioned<SettingsElement>{
               2, {Json::parse(R"({"z":{"b":1,"a":[]},"micGain":1.0,"a":{}})")}},
           JsonLayout::Pretty),
       "{\n  \"version\": 2,\n  \"data\": [\n    {\n      \"a\": {},\n"
       "      \"micGain\": 1.0,\n      \"z\": {\n        \"a\": [],\n        \"b\": 1\n"
       "      }\n    }\n  ]\n}"},
      {"compact request body",
       auth::write_versioned(Versioned<WordlistEntry>{7, {{"å", 1.0}}}, JsonLayout::Compact),
       R"({"version":7,"data":[{"term":"å","weight":1.0}]})"},
      {"exponents without sign or leading zeros",
       auth::write_versioned(
           Versioned<WordlistEntry>{1, {{"a", 1e-7}, {"b", -3e-5}, {"c", 2.5e-10}, {"d", 1e100}}},
           JsonLayout::Compact),
       R"({"version":1,"data":[{"term":"a","weight":1e-7},{"term":"b","weight":-3e-5},)"
       R"({"term":"c","weight":2.5e-10},{"term":"d","weight":1e100}]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.written, row.expected);
  }
}

// Loading accepts more forms than saving writes, so one round trip brings an older or looser file
// to the standard form. In the word list row, items becomes data, the integer weight 2 becomes
// 2.0, a missing weight becomes 1.0 and the unknown member x is dropped.
TEST(EnvelopeWriting, SavingWhatWasLoadedGivesTheSameBytes) {
  SyncRig rig;
  auth::SyncCaches caches(rig.config_dir);
  std::filesystem::create_directories(rig.config_dir);
  struct Row {
    const char* name;
    const char* kind;
    const char* original;  // read, then saved
    const char* saved;     // what the save writes; null: the original bytes
  };
  // In the array form position replaces the key: [5,[["a","b"]]] is version 5 with one snippet,
  // trigger a and expansion b, and the absent label is written as an empty string.
  const Row rows[] = {
      {"snippets", "snippets",
       "{\n  \"version\": 4,\n  \"data\": [\n    {\n      \"trigger\": \"mvh\",\n"
       "      \"expansion\": \"Med vänliga hälsningar\",\n      \"label\": \"\"\n    }\n  ]\n}",
       nullptr},
      {"items is written as data, missing label and weight written", "wordlist",
       R"({"items":[{"term":"a","weight":2},{"term":"b"}],"version":9,"x":1})",
       "{\n  \"version\": 9,\n  \"data\": [\n    {\n      \"term\": \"a\",\n"
       "      \"weight\": 2.0\n    },\n    {\n      \"term\": \"b\",\n      \"weight\": 1.0\n"
       "    }\n  ]\n}"},
      {"positional array form written as an object", "snippets", R"([5,[["a","b"]]])",
       "{\n  \"version\": 5,\n  \"data\": [\n    {\n      \"trigger\": \"a\",\n"
       "      \"expansion\": \"b\",\n      \"label\": \"\"\n    }\n  ]\n}"},
      {"settings element kept whole, integer and float kinds kept", "settings",
       R"({"version":1,"data":[{"micGain":1.0,"tabs":3,"k":"v","k":"last"}]})",
       "{\n  \"version\": 1,\n  \"data\": [\n    {\n      \"k\": \"last\",\n"
       "      \"micGain\": 1.0,\n      \"tabs\": 3\n    }\n  ]\n}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(write_file_atomically(caches.path(row.kind), row.original).ok());
    const std::string kind = row.kind;
    // The element type is a template argument and cannot be picked from the kind at run time, so
    // one of these three lines matches per row.
    if (kind == "snippets") caches.save(kind, caches.load<Snippet>(kind));
    if (kind == "wordlist") caches.save(kind, caches.load<WordlistEntry>(kind));
    if (kind == "settings") caches.save(kind, caches.load<SettingsElement>(kind));
    EXPECT_EQ(rig.cache_text(row.kind), std::string(row.saved ? row.saved : row.original));
  }
}

// The envelope is read strictly and its elements loosely. A repeated data key, or data next to
// items, is an error because two lists would claim one field, whereas a repeated key inside a
// settings element is allowed. The version may be missing, but 3.0 is refused since it is not an
// integer.
TEST(EnvelopeReading, SettingsEnvelopes) {
  struct Row {
    const char* name;
    const char* text;
    bool valid;
    std::size_t elements = 0;
  };
  const Row rows[] = {
      {"one object", R"({"version":3,"data":[{"mode":"toggle"}]})", true, 1},
      {"any value is an element", R"({"data":[1,"x",null,[]]})", true, 4},
      {"empty list", R"({"version":1,"data":[]})", true, 0},
      {"repeated key inside the element keeps the last", R"({"data":[{"a":1,"a":2}]})", true, 1},
      {"repeated key in the envelope", R"({"version":1,"data":[],"data":[]})", false},
      {"data and items", R"({"data":[],"items":[]})", false},
      {"version with fraction", R"({"version":3.0,"data":[]})", false},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\":1}", false},
      {"empty document", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = auth::read_versioned<SettingsElement>(row.text);
    // Must be fatal, because the element count below is read through the result and needs a
    // successful one.
    ASSERT_EQ(read.ok(), row.valid);
    if (row.valid) {
      EXPECT_EQ(read->data.size(), row.elements);
    }
  }
  // The table counts elements and cannot tell which duplicate survived, so this checks that 2.5
  // replaced 1.
  auto last = auth::read_versioned<SettingsElement>(R"({"data":[{"a":1,"a":2.5}]})");
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(auth::json_equal(last->data.at(0), Json::parse(R"({"a":2.5})")));
}

// Numbers compare by value within the integers, signed or not, but an integer never equals a
// float, at any depth. Object members match in any order and array elements by position.
TEST(JsonEquality, IntegersNeverEqualFloats) {
  struct Row {
    const char* name;
    const char* a;
    const char* b;
    bool equal;
  };
  // 18446744073709551615 and -1 have the same 64 bits, so a plain cast between signed and unsigned
  // would call them equal. The last row sets a composed letter against the same letter built from
  // a base and a combining mark; no Unicode normalisation takes place.
  const Row rows[] = {
      {"1 and 1.0", "1", "1.0", false},
      {"1.0 and 1.0", "1.0", "1.0", true},
      {"signed and unsigned of one value", "-0", "0", true},
      {"large unsigned and signed", "18446744073709551615", "-1", false},
      {"nested float", R"({"a":[1,{"b":2}]})", R"({"a":[1,{"b":2.0}]})", false},
      {"same objects", R"({"a":[1,{"b":"x"}],"c":null})", R"({"c":null,"a":[1,{"b":"x"}]})", true},
      {"member missing", R"({"a":1})", R"({"a":1,"b":1})", false},
      {"array order", "[1,2]", "[2,1]", false},
      {"false and 0", "false", "0", false},
      {"null and empty object", "null", "{}", false},
      {"strings byte for byte", R"("å")", R"("a\u030a")", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Json a = Json::parse(row.a), b = Json::parse(row.b);
    EXPECT_EQ(auth::json_equal(a, b), row.equal);
    // Swapping the sides catches a comparison that walks the members of one object only: going
    // through {"a":1} finds no difference from {"a":1,"b":1}, while the other direction does.
    EXPECT_EQ(auth::json_equal(b, a), row.equal);
  }
}

// A damaged cache counts as no cache. Version 0 is the lowest there is, so a service copy with a
// higher version replaces it at the next sync, and the unreadable file does not block anything.
TEST(CacheReading, DamagedFilesReadAsVersionZeroAndEmpty) {
  const std::string whole = auth::write_versioned(
      Versioned<Snippet>{6, {{"ua", "utan anmärkning", ""}}}, JsonLayout::Pretty);
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"empty file", ""},
      {"white space only", " \n\t\r\n"},
      {"byte-order mark before a valid envelope", "\xEF\xBB\xBF" + whole},
      {"cut short by an interrupted write", whole.substr(0, whole.size() / 2)},
      {"not UTF-8", "{\"version\":1,\"data\":[{\"trigger\":\"\xff\",\"expansion\":\"b\"}]}"},
  };
  SyncRig rig;
  auth::SyncCaches caches(rig.config_dir);
  std::filesystem::create_directories(rig.config_dir);
  ASSERT_TRUE(write_file_atomically(caches.path("snippets"), whole).ok());
  // Proves that the undamaged text loads as version 6; without this, a load that failed for some
  // other reason would make the rows below pass.
  ASSERT_EQ(caches.load<Snippet>("snippets").version, 6u) << "the whole file reads";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(write_file_atomically(caches.path("snippets"), row.bytes).ok());
    EXPECT_EQ(caches.load<Snippet>("snippets"), Versioned<Snippet>{});
    // Loading must not delete or rewrite the file, so its bytes remain until a later save replaces
    // them.
    EXPECT_EQ(rig.cache_text("snippets"), row.bytes) << "a bad file is left where it is";
  }
}

TEST(CacheWriting, ReplacesAtomicallyAndLogsAFailureByKind) {
  SyncRig rig;
  auth::SyncCaches caches(rig.config_dir / "new" / "dir");
  caches.save("snippets", Versioned<Snippet>{1, {{"a", "b", ""}}});
  EXPECT_EQ(caches.load<Snippet>("snippets"), (Versioned<Snippet>{1, {{"a", "b", ""}}}))
      << "missing directories are made";
  // No temporary file is left beside the cache.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(caches.config_dir())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(std::filesystem::status(caches.path("snippets")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A cache path that is a directory cannot be replaced: one warning naming the kind, and what
  // was there stays.
  auth::SyncCaches blocked(rig.config_dir);
  std::filesystem::create_directories(blocked.path("settings") / "inside");
  LogCapture logs;
  blocked.save("settings", Versioned<SettingsElement>{1, {Json::object()}});
  const auto lines = log_texts(logs.lines());
  ASSERT_EQ(lines.size(), 1u);
  // The system's text with its number, as the account service's operators know it.
  EXPECT_EQ(lines[0], "WARN quillor_dictate_desktop::auth::sync: failed writing settings cache: " +
                          std::string(std::strerror(EISDIR)) + " (os error " +
                          std::to_string(EISDIR) + ")\n");
  EXPECT_TRUE(std::filesystem::is_directory(blocked.path("settings") / "inside"));
}

}  // namespace
}  // namespace quillor::testing
