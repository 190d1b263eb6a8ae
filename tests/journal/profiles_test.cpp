#include "journal/ehr_profiles.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "injection/log_capture.hpp"
#include "journal_rig.hpp"

namespace quillor::journal {
namespace {

using Strings = std::vector<std::string>;

// A failed read is recorded as a test failure and gives an empty table, so the error is never
// dereferenced as a value.
ProfilesFile builtin() {
  auto table = read_profiles(builtin_ehr_profiles_json());
  EXPECT_TRUE(table) << table.error().chain();
  return table ? *table : ProfilesFile{};
}

TEST(EhrProfiles, BuiltInTable) {
  // The byte length also catches an edit that parses to the same table, such as added white space.
  EXPECT_EQ(builtin_ehr_profiles_json().size(), 810u);
  const ProfilesFile expected{{{"cosmic", "Cosmic", {"cosmic"}, {}},
                               {"takecare", "TakeCare", {"takecare"}, {}},
                               {"millennium", "Millennium", {"powerchart", "millennium"}, {}},
                               {"melior", "Melior", {"melior"}, {}}},
                              {"wfica32", "cdviewer", "mstsc", "msrdc"},
                              {{"cosmic", {"cosmic"}},
                               {"melior", {"melior"}},
                               {"millennium", {"powerchart", "millennium"}},
                               {"takecare", {"takecare"}}}};
  EXPECT_EQ(builtin(), expected);
  ASSERT_NE(expected.find("takecare"), nullptr);
  EXPECT_EQ(expected.find("takecare")->display_name, "TakeCare");
  EXPECT_EQ(expected.find("TakeCare"), nullptr);
}

TEST(EhrProfiles, ReadingRules) {
  const testing::ReadingRow rows[] = {
      {"empty object", "{}", true},
      {"unknown members skipped, repeated or not", R"({"x":1,"x":[null],"systems":[]})", true},
      {"system as an array by position", R"({"systems":[["a","A",["p"]]]})", true},
      {"system array with only the required positions", R"({"systems":[["a","A"]]})", true},
      {"repeated key inside remoteTitleContains", R"({"remoteTitleContains":{"a":["1"],"a":[]}})",
       true},
      {"repeated key inside remoteTitleContains, earlier list invalid",
       R"({"remoteTitleContains":{"a":[1],"a":[]}})", false},
      {"empty text", "", false},
      {"text after the value", "{} x", false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false},
      {"file as an empty array", "[]", true},
      {"a string", "\"x\"", false},
      {"missing displayName", R"({"systems":[{"id":"a"}]})", false},
      {"null display name", R"({"systems":[{"id":"a","displayName":null}]})", false},
      {"number as id", R"({"systems":[{"id":1,"displayName":"A"}]})", false},
      {"null list", R"({"systems":[{"id":"a","displayName":"A","processNames":null}]})", false},
      {"list with a number", R"({"remoteProcessNames":["a",2]})", false},
      {"title map with a string value", R"({"remoteTitleContains":{"a":"x"}})", false},
      {"systems as an object", R"({"systems":{}})", false},
      {"member given twice", R"({"systems":[],"systems":[]})", false},
      {"system member given twice", R"({"systems":[{"id":"a","id":"b","displayName":"A"}]})",
       false},
      {"array system missing a required position", R"({"systems":[["a"]]})", false},
      {"array system with an extra position", R"({"systems":[["a","A",[],[],[]]]})", false},
      {"file as an array with an extra position", "[[],[],{},1]", false},
  };
  testing::expect_reading(rows, [](const char* json) { return read_profiles(json); });
  // Nothing hides behind a NUL byte either.
  EXPECT_FALSE(read_profiles(std::string("{}\0{\"systems\":1}", 15)));
}

TEST(EhrProfiles, FaultsNameTheirLineAndColumn) {
  struct Row {
    const char* name;
    const char* json;
    const char* place;
  };
  const Row rows[] = {
      {"missing member: the record", R"({"systems":[{"id":"x"}]})",
       "line 1 column 13 (/systems/0)"},
      {"null member on a later line",
       "{\n  \"systems\": [\n    {\"id\": \"x\", \"displayName\": null}\n  ]\n}",
       "line 3 column 32 (/systems/0/displayName)"},
      {"repeated member: the last one", R"({"systems":[],"systems":[]})",
       "line 1 column 25 (/systems)"},
      {"escaped key", R"({"remoteTitleContains":{"a\u0062":"x"}})",
       "line 1 column 35 (/remoteTitleContains/ab)"},
      {"key with a slash, list element", R"({"remoteTitleContains":{"a/b":[1]}})",
       "line 1 column 32 (/remoteTitleContains/a~1b/0)"},
      {"parse error", "{\n  \"systems\": [,]\n}", "line 2 column 15"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_profiles(row.json);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message().find(row.place), std::string::npos) << read.error().message();
  }
}

class ProfilesOverride : public ::testing::Test {
 protected:
  // The directory goes in as a Result because finding it can fail, and the table comes back plain
  // because load_profiles absorbs failures. Calls within one test write the same file name, so
  // each load relies on the new text replacing the old.
  ProfilesFile load_with(const std::string& text) {
    dir_.write("ehr-profiles.json", text);
    return load_profiles(Result<std::filesystem::path>(dir_.path()));
  }
  testing::TempDir dir_;
};

// Systems merge by exact id. A known id is replaced where it stands, so takecare stays at index 1;
// a new id is appended, and "Cosmic" is new beside "cosmic". When x, y, x arrive, the second x
// overwrites the first at index 4 and y stays at 5.
TEST_F(ProfilesOverride, MergesIntoTheBuiltInTable) {
  struct Row {
    const char* name;
    const char* json;
    Strings ids;
    std::function<void(const ProfilesFile&)> check;
  };
  const Strings kBuiltinIds{"cosmic", "takecare", "millennium", "melior"};
  const Row rows[] = {
      {"a built-in system replaced whole, in place",
       R"({"systems":[{"id":"takecare","displayName":"TC Ny"}]})", kBuiltinIds,
       [](const ProfilesFile& t) {
         // The override gives no processNames, so the built-in "takecare" process name is gone:
         // members are not merged within a system.
         EXPECT_EQ(t.systems[1], (EhrSystem{"takecare", "TC Ny", {}, {}}));
         EXPECT_EQ(t.remote_process_names, builtin().remote_process_names);
         EXPECT_EQ(t.remote_title_contains, builtin().remote_title_contains);
       }},
      {"new systems appended in file order",
       R"({"systems":[{"id":"pmo","displayName":"PMO"},{"id":"Cosmic","displayName":"Stor"}]})",
       {"cosmic", "takecare", "millennium", "melior", "pmo", "Cosmic"},
       [](const ProfilesFile& t) { EXPECT_EQ(t.systems[4].display_name, "PMO"); }},
      {"the same new id twice: the later members at the first place",
       R"({"systems":[{"id":"x","displayName":"X1"},{"id":"y","displayName":"Y"},
                      {"id":"x","displayName":"X2","processNames":["p"]}]})",
       {"cosmic", "takecare", "millennium", "melior", "x", "y"},
       [](const ProfilesFile& t) {
         EXPECT_EQ(t.systems[4], (EhrSystem{"x", "X2", {"p"}, {}}));
       }},
      {"empty remote client list keeps the built-in one", R"({"remoteProcessNames":[]})",
       kBuiltinIds,
       [](const ProfilesFile& t) {
         // An empty list counts as not given, so an override cannot clear the remote client list.
         EXPECT_EQ(t.remote_process_names, builtin().remote_process_names);
       }},
      {"one remote client replaces the list", R"({"remoteProcessNames":["rdp"]})", kBuiltinIds,
       [](const ProfilesFile& t) { EXPECT_EQ(t.remote_process_names, Strings{"rdp"}); }},
      {"remote titles set per id", R"({"remoteTitleContains":{"cosmic":[],"pmo":["pmo"]}})",
       kBuiltinIds,
       [](const ProfilesFile& t) {
         // Titles merge per id, unlike the client list: an empty list does replace cosmic's
         // titles, pmo is added although no system has that id, and the other ids keep theirs.
         auto expected = builtin().remote_title_contains;
         expected["cosmic"] = {};
         expected["pmo"] = {"pmo"};
         EXPECT_EQ(t.remote_title_contains, expected);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quillor::testing::LogCapture logs;
    const auto table = load_with(row.json);
    Strings ids;
    for (const auto& s : table.systems) ids.push_back(s.id);
    EXPECT_EQ(ids, row.ids);
    row.check(table);
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST_F(ProfilesOverride, InvalidFileGivesOneWarningAndTheBuiltInTable) {
  const char* invalid[] = {
      R"({"systems":[{"id":"x"}]})",
      R"({"systems":[{"id":"x","displayName":null}]})",
      "",
      R"({"systems":[{"id":"x","displayName":"X"}]} trailing)",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(text);
    quillor::testing::LogCapture logs;
    // A file is taken whole or not at all: the last text holds a complete table before its
    // trailing word, yet system x does not appear.
    EXPECT_EQ(load_with(text), builtin());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN quillor_dictate_desktop::ehr: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ignoring invalid ehr-profiles.json: "), std::string::npos);
  }
}

TEST_F(ProfilesOverride, KeysOfTheFileCannotForgeLogLines) {
  // The reader names the fault's place by its keys, and that text reaches the warning.
  const char* hostile[] = {
      "{\"remoteTitleContains\":{\"a\\nFORGED  INFO x\":\"y\"}}",
      "{\"remoteTitleContains\":{\"a\\r\\u001b[2J\\u2028\":[1]}}",
      "{\"systems\":[],\"remoteTitleContains\":{\"\\u0085\":null}}",
  };
  for (const char* text : hostile) {
    SCOPED_TRACE(text);
    quillor::testing::LogCapture logs;
    EXPECT_EQ(load_with(text), builtin());
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // The captured line includes its own newline, so the first newline found must also be the last
    // character; a decoded newline from a key would be found earlier.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("\u2028"), std::string::npos) << line;
    EXPECT_EQ(line.find("\u0085"), std::string::npos) << line;
  }
}

TEST_F(ProfilesOverride, SilentlyBuiltInWithoutAUsableFile) {
  quillor::testing::LogCapture logs;
  // Has to run before the first load_with, which creates the file in dir_.
  EXPECT_EQ(load_profiles(Result<std::filesystem::path>(dir_.path())), builtin());  // no file
  EXPECT_EQ(load_profiles(Result<std::filesystem::path>(Err("no platform config directory"))),
            builtin());
  EXPECT_EQ(load_with("{}"), builtin());
  // The byte 0xFF cannot occur in UTF-8. The system is otherwise complete, so accepting it would
  // append a fifth one; the file is passed over without the warning that malformed JSON gets.
  EXPECT_EQ(load_with("{\"systems\":[{\"id\":\"\xff\",\"displayName\":\"X\"}]}"), builtin());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ProfileTableOnce, ConcurrentFirstReadersShareOneLoad) {
  std::atomic<int> loads{0};
  ProfileTable table([&] {
    loads.fetch_add(1);
    return builtin();
  });
  std::vector<std::thread> readers;
  // Sized before the threads start, so each reader writes its own element without a lock and no
  // reallocation can move it. The joins below order those writes before the checks.
  std::vector<const ProfilesFile*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i)
    readers.emplace_back([&, i] { seen[i] = &table.get(); });
  for (auto& r : readers) r.join();
  EXPECT_EQ(loads.load(), 1);
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace quillor::journal
