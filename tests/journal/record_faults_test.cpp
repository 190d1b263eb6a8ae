// The wording of every refusal of the journal's records (the EHR profile table and the field
// memory): the record's name, the member, and where it sits.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "journal/ehr_profiles.hpp"
#include "journal/field_memory.hpp"

namespace quillor::journal {
namespace {

// Messages are compared whole, so a change in a reader's wording, its record names or its way of
// counting columns has to be made here too. They share one form: what is wrong, then line and
// column, then the path to the value.
TEST(JournalRecords, RefusalsSayWhatAndWhere) {
  // Both readers are wrapped to one signature that drops the value they read and moves the error
  // out, so a single table can mix rows for either record.
  const std::function<Result<void>(const std::string&)> profiles = [](const std::string& text) {
    auto read = read_profiles(text);
    return read ? Result<void>(Ok()) : Result<void>(Err(std::move(read).error()));
  };
  const std::function<Result<void>(const std::string&)> field_maps = [](const std::string& text) {
    auto read = read_field_maps(text);
    return read ? Result<void>(Ok()) : Result<void>(Err(std::move(read).error()));
  };
  struct Row {
    const char* name;
    // A reference to one of the two functions above, which outlive the loop; their type is exactly
    // this one, so no copy is made.
    const std::function<Result<void>(const std::string&)>& read;
    const char* json;
    const char* message;
  };
  // A missing member has no place of its own, so the fault sits at its record: character 13 of
  // {"systems":[{"id":"x"}]} is the record's brace. A repeated member is placed at its last value
  // and is reported first: with processNames twice and both id and displayName absent, the message
  // names processNames at column 47. By position, an extra element is reported as a wrong length,
  // while ["a"] gives the name of the member that the second position would hold.
  const Row rows[] = {
      {"missing member", profiles, R"({"systems":[{"id":"x"}]})",
       "missing field `displayName` in struct EhrSystem at line 1 column 13 (/systems/0)"},
      {"repeated member", profiles, R"({"systems":[],"systems":[]})",
       "duplicate field `systems` at line 1 column 25 (/systems)"},
      {"repeated member named before an earlier missing one", profiles,
       R"({"systems":[{"processNames":[],"processNames":[]}]})",
       "duplicate field `processNames` at line 1 column 47 (/systems/0/processNames)"},
      {"record by position with an extra one", profiles, R"({"systems":[["a","A",[],[],[]]]})",
       "invalid length 5, expected struct EhrSystem with 4 elements at line 1 column 13 "
       "(/systems/0)"},
      {"record by position missing a required one", profiles, R"({"systems":[["a"]]})",
       "missing field `displayName` in struct EhrSystem at line 1 column 13 (/systems/0)"},
      {"record that is neither object nor array", profiles, R"({"systems":["x"]})",
       "invalid type: a string, expected struct EhrSystem at line 1 column 13 (/systems/0)"},
      {"file by position with an extra one", profiles, "[[],[],{},1]",
       "invalid length 4, expected struct ProfilesFile with 3 elements at line 1 column 1 (/)"},
      {"member of the wrong type", profiles, R"({"systems":[{"id":1,"displayName":"A"}]})",
       "invalid type: an integer, expected a string at line 1 column 19 (/systems/0/id)"},
      {"list element of the wrong type", profiles, R"({"remoteProcessNames":["a",2]})",
       "invalid type: an integer, expected a string at line 1 column 28 (/remoteProcessNames/1)"},
      {"list that is no list", profiles, R"({"remoteProcessNames":{}})",
       "invalid type: a map, expected a sequence at line 1 column 23 (/remoteProcessNames)"},
      {"map that is no map", profiles, R"({"remoteTitleContains":[]})",
       "invalid type: a sequence, expected a map at line 1 column 24 (/remoteTitleContains)"},
      {"ordinal that is no whole number", field_maps, R"({"systems":{"a":{"h":{"ordinal":2.5}}}})",
       "invalid type: a floating point number, expected an unsigned 64-bit integer at line 1 "
       "column 33 (/systems/a/h/ordinal)"},
      {"locator member repeated", field_maps, R"({"systems":{"a":{"h":{"nav":"x","nav":"y"}}}})",
       "duplicate field `nav` at line 1 column 39 (/systems/a/h/nav)"},
      {"locator by position with an extra one", field_maps,
       R"({"systems":{"a":{"h":["","","",null,"",""]}}})",
       "invalid length 6, expected struct FieldLocator with 5 elements at line 1 column 22 "
       "(/systems/a/h)"},
      {"headings that are no map", field_maps, R"({"systems":{"a":[]}})",
       "invalid type: a sequence, expected a map at line 1 column 17 (/systems/a)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = row.read(row.json);
    // Stops the test when a text was accepted, since only a failed result has an error to read.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), row.message);
  }
}

}  // namespace
}  // namespace quillor::journal
