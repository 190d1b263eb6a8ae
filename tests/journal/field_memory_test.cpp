#include "journal/field_memory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <thread>
#include <vector>

#include "injection/log_capture.hpp"
#include "journal_rig.hpp"

namespace quillor::journal {
namespace {

using quillor::testing::LogCapture;

// Deliberately not in the writer's form: it has unknown members, an empty className and a null
// ordinal. Any rewrite therefore changes its bytes, even where the known fields stay the same.
constexpr const char* kTwoSystems = R"({
  "systems": {
    "takecare": {"Plan": {"nav": "tab"}},
    "cosmic": {
      "Status": {"automationId": "st", "ordinal": 3, "extra": true},
      "Anamnes": {"className": "", "ordinal": null, "controlType": "Edit"}
    }
  },
  "unknown": [1, 2]
})";

TEST(FieldMemoryForm, WrittenByteForByte) {
  FieldMaps maps;
  // The positions are automationId, className, controlType, ordinal and nav, the order in which
  // the writer puts them out.
  maps.systems["takecare"]["Plan"] = FieldLocator{"", "", "", std::nullopt, "tab"};
  maps.systems["cosmic"]["Status"] = FieldLocator{"st", "", "", 3, ""};
  maps.systems["cosmic"]["Bedömning"] = FieldLocator{"a\"b\\c\n", "Edit", "Pane", 0, "ö"};
  maps.systems["cosmic"]["Anamnes"] = FieldLocator{};
  maps.systems["melior"] = {};
  // Systems and headings come out in byte order, not in the order they were added. Empty strings
  // and an unset ordinal are left out, but ordinal 0 is written because it is a value. A locator
  // or system with nothing in it still appears as {}, and there is no line break at the end.
  EXPECT_EQ(field_maps_to_text(maps),
            "{\n"
            "  \"systems\": {\n"
            "    \"cosmic\": {\n"
            "      \"Anamnes\": {},\n"
            "      \"Bedömning\": {\n"
            "        \"automationId\": \"a\\\"b\\\\c\\n\",\n"
            "        \"className\": \"Edit\",\n"
            "        \"controlType\": \"Pane\",\n"
            "        \"ordinal\": 0,\n"
            "        \"nav\": \"ö\"\n"
            "      },\n"
            "      \"Status\": {\n"
            "        \"automationId\": \"st\",\n"
            "        \"ordinal\": 3\n"
            "      }\n"
            "    },\n"
            "    \"melior\": {},\n"
            "    \"takecare\": {\n"
            "      \"Plan\": {\n"
            "        \"nav\": \"tab\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(field_maps_to_text(FieldMaps{}), "{\n  \"systems\": {}\n}");
  // The round trip holds because a member left out reads back as the same empty value it had
  // before writing.
  auto back = read_field_maps(field_maps_to_text(maps));
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, maps);
}

TEST(FieldMemoryForm, ReadingRules) {
  const testing::ReadingRow rows[] = {
      {"empty object", "{}", true},
      {"unknown members at every level", R"({"x":1,"systems":{"a":{"h":{"y":[]}}}})", true},
      {"largest ordinal", R"({"systems":{"a":{"h":{"ordinal":18446744073709551615}}}})", true},
      {"null ordinal", R"({"systems":{"a":{"h":{"ordinal":null}}}})", true},
      {"locator by position, trailing left out", R"({"systems":{"a":{"h":["id","cls"]}}})", true},
      {"repeated heading: last wins", R"({"systems":{"a":{"h":{"nav":"x"},"h":{}}}})", true},
      // The last value wins, but an earlier one is still a part of the file.
      {"repeated heading, earlier value invalid", R"({"systems":{"a":{"h":{"nav":1},"h":{}}}})",
       false},
      {"repeated system, earlier value invalid", R"({"systems":{"a":{"h":{"ordinal":-1}},"a":{}}})",
       false},
      {"repeated system, earlier value not a map", R"({"systems":{"a":[],"a":{}}})", false},
      {"repeated member in an earlier locator",
       R"({"systems":{"a":{"h":{"nav":"x","nav":"y"},"h":{}}}})", false},
      {"fraction ordinal", R"({"systems":{"a":{"h":{"ordinal":2.0}}}})", false},
      {"exponent ordinal", R"({"systems":{"a":{"h":{"ordinal":1e2}}}})", false},
      {"negative ordinal", R"({"systems":{"a":{"h":{"ordinal":-1}}}})", false},
      {"ordinal past 64 bits", R"({"systems":{"a":{"h":{"ordinal":18446744073709551616}}}})",
       false},
      {"string ordinal", R"({"systems":{"a":{"h":{"ordinal":"1"}}}})", false},
      {"null nav", R"({"systems":{"a":{"h":{"nav":null}}}})", false},
      {"locator member twice", R"({"systems":{"a":{"h":{"nav":"x","nav":"y"}}}})", false},
      {"systems twice", R"({"systems":{},"systems":{}})", false},
      {"locator with an extra position", R"({"systems":{"a":{"h":["","","",null,"",""]}}})", false},
      {"headings as a list", R"({"systems":{"a":[]}})", false},
      {"trailing text", "{} {}", false},
  };
  testing::expect_reading(rows, [](const char* json) { return read_field_maps(json); });
  EXPECT_FALSE(read_field_maps(std::string("{}\0{\"systems\":1}", 15)));
  // The repeated heading keeps the last value.
  auto last = read_field_maps(R"({"systems":{"a":{"h":{"nav":"1"},"h":{"nav":"2"}}}})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->systems.at("a").at("h").nav, "2");
}

class ForgetFields : public ::testing::Test {
 protected:
  // The function captures this and asks dir_ for its path when called, not now. That matters
  // because dir_ is declared after memory_ and does not exist yet while memory_ is being
  // constructed.
  FieldMemory memory_{[this]() -> Result<std::filesystem::path> { return dir_.path(); }};
  testing::TempDir dir_;
};

TEST_F(ForgetFields, RewritesWhatIsLeftInTheWritersForm) {
  dir_.write(kFieldMemoryFileName, kTwoSystems);
  LogCapture logs;
  memory_.forget("Cosmic");  // ids are case-sensitive: nothing to forget
  // Byte equality proves that the file was not rewritten, since the writer's form of the same
  // fields would differ.
  EXPECT_EQ(dir_.read(kFieldMemoryFileName), kTwoSystems);
  EXPECT_TRUE(logs.lines().empty());

  // The other system is left as the writer writes it: empty members, a null ordinal and
  // unknown members at every level are gone.
  memory_.forget("takecare");
  EXPECT_EQ(dir_.read(kFieldMemoryFileName),
            "{\n"
            "  \"systems\": {\n"
            "    \"cosmic\": {\n"
            "      \"Anamnes\": {\n"
            "        \"controlType\": \"Edit\"\n"
            "      },\n"
            "      \"Status\": {\n"
            "        \"automationId\": \"st\",\n"
            "        \"ordinal\": 3\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // Forgetting the last system leaves a file with an empty object; the file itself is not removed.
  memory_.forget("cosmic");
  EXPECT_EQ(dir_.read(kFieldMemoryFileName), "{\n  \"systems\": {}\n}");
  const auto lines = logs.lines();
  // One line for each forget that removed something; the call with "Cosmic" adds none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find("quillor_dictate_desktop::journal: ehr field memory cleared ehr=\"takecare\""),
      std::string::npos)
      << lines[0];
}

TEST_F(ForgetFields, WritesNothingWhenThereIsNothingToForget) {
  LogCapture logs;
  memory_.forget("cosmic");
  EXPECT_FALSE(dir_.exists(kFieldMemoryFileName));  // an absent file stays absent
  // An invalid file reads as empty, so it is never overwritten.
  const std::string invalid = R"({"systems":{"cosmic":{"Status":{"ordinal":-1}}}})";
  dir_.write(kFieldMemoryFileName, invalid);
  memory_.forget("cosmic");
  EXPECT_EQ(dir_.read(kFieldMemoryFileName), invalid);
  EXPECT_TRUE(logs.lines().empty());
  // Without a configuration directory, forgetting returns quietly and loading gives an empty
  // memory.
  FieldMemory no_dir(
      []() -> Result<std::filesystem::path> { return Err("no platform config directory"); });
  no_dir.forget("cosmic");
  EXPECT_TRUE(no_dir.load().systems.empty());
}

TEST_F(ForgetFields, PageSuppliedIdIsLoggedEscaped) {
  struct Row {
    const char* name;
    std::string id;
    std::string logged;
  };
  const Row rows[] = {
      {"forged line break", "x\n2026-01-01T00:00:00Z  INFO forged",
       R"("x\n2026-01-01T00:00:00Z  INFO forged")"},
      {"carriage return and tab", "a\rb\tc", R"("a\rb\tc")"},
      {"quote and backslash", "a\"b\\", R"("a\"b\\")"},
      {"escape sequence and DEL", "\x1b[2J\x7f", R"("\u{1b}[2J\u{7f}")"},
      {"C1 control and line separator",
       "a\xc2\x85"
       "b\xe2\x80\xa8",
       R"("a\u{85}b\u{2028}")"},
      {"Swedish letters stay", "sjukhus å", R"("sjukhus å")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FieldMaps maps;
    // The id must be present in the file, or forget would find nothing and log nothing.
    maps.systems[row.id]["Status"] = FieldLocator{};
    dir_.write(kFieldMemoryFileName, field_maps_to_text(maps));
    LogCapture logs;
    memory_.forget(row.id);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The first line break must be the final character, so an id containing one cannot start a
    // second line.
    EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << "one line only";
    EXPECT_NE(lines[0].find("ehr field memory cleared ehr=" + row.logged + "\n"), std::string::npos)
        << lines[0];
    // Escaping applies to the log alone; the entry is still found and removed under the raw id.
    EXPECT_EQ(read_field_maps(dir_.read(kFieldMemoryFileName))->systems.count(row.id), 0u);
  }
}

TEST_F(ForgetFields, AFailedWriteKeepsTheWholeOldFile) {
  // A write cut off halfway (here by the file-size limit) must not leave a truncated memory,
  // which would read as empty and lose every other system's fields.
  FieldMaps maps;
  // 200 systems make the text far larger than the 1024 bytes allowed below, so the rewrite with
  // 199 of them is bound to hit the limit.
  for (int i = 0; i < 200; ++i)
    maps.systems["ehr" + std::to_string(i)]["Status"] = {"id", "", "", 1, ""};
  const std::string before = field_maps_to_text(maps);
  dir_.write(kFieldMemoryFileName, before);

  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the oversized write
  // returns an error that the save can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. An unprivileged process may raise it again up to the hard
  // limit, which makes the restore below possible.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  LogCapture logs;
  memory_.forget("ehr7");
  // The limit and the handler belong to the whole process, so both are put back before the checks
  // and before other tests write files.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(dir_.read(kFieldMemoryFileName), before);
  std::size_t leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    (void)entry;
    ++leftovers;
  }
  EXPECT_EQ(leftovers, 1u) << "the temporary file is removed";
  const auto lines = logs.lines();
  // The save reports its own failure and forget carries on, so the warning comes first and the
  // cleared line second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" WARN quillor_dictate_desktop::ehr::fieldmap: saving the journal field "
                          "memory failed: writing "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("ehr field memory cleared ehr=\"ehr7\""), std::string::npos);
}

TEST(FieldMemorySave, CreatesMissingFoldersPrivatelyAndLogsWhatFails) {
  testing::TempDir base;
  const auto nested = base.path() / "a" / "b";
  FieldMemory memory([&]() -> Result<std::filesystem::path> { return nested; });
  FieldMaps maps;
  maps.systems["cosmic"]["Status"] = FieldLocator{};
  memory.save(maps);
  EXPECT_EQ(memory.load(), maps);
  // The mask leaves out special bits such as set-group-ID, which a folder can inherit from its
  // parent. What remains must be 0700.
  EXPECT_EQ(std::filesystem::status(nested).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A configuration "directory" below a plain file cannot be made: one warning with its cause.
  base.write("plain", "x");
  FieldMemory blocked(
      [&]() -> Result<std::filesystem::path> { return base.path() / "plain" / "d"; });
  LogCapture logs;
  blocked.save(maps);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("saving the journal field memory failed: creating "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("Not a directory"), std::string::npos) << lines[0];
}

TEST_F(ForgetFields, OverlappingForgetsNeverBringAnEntryBack) {
  FieldMaps maps;
  constexpr int kSystems = 24;
  // Each thread below has one entry of its own to remove, so the end result does not depend on the
  // order in which they run.
  for (int i = 0; i < kSystems; ++i) maps.systems["ehr" + std::to_string(i)]["Status"] = {};
  dir_.write(kFieldMemoryFileName, field_maps_to_text(maps));
  std::vector<std::thread> forgetters;
  // Forgetting is a load, a change and a write. If two overlapped, a thread that loaded before
  // ehr5 was removed could write ehr5 back while removing ehr3; an empty result shows that no
  // removal was lost.
  for (int i = 0; i < kSystems; ++i)
    forgetters.emplace_back([this, i] { memory_.forget("ehr" + std::to_string(i)); });
  for (auto& t : forgetters) t.join();
  EXPECT_EQ(dir_.read(kFieldMemoryFileName), "{\n  \"systems\": {}\n}");
}

}  // namespace
}  // namespace quillor::journal
