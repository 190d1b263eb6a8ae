/*
 * Checks how the table of text-entry methods per application is parsed, merged with a user's file
 * and finally used. The reader is tested on JSON text alone; the fixture tests go through
 * load_injection_profiles, which takes a directory and looks for injection-profiles.json in it.
 * Their expectations start from the parsed built-in table, so the test that spells that table out
 * anchors the others. The last test passes merged profiles to the engine and compares the injector
 * names that come back.
 */
#include "injection/profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "injection/injection.hpp"
#include "log_capture.hpp"

namespace quillor::injection {
namespace {

using Methods = std::vector<std::string>;
// Order is part of the value: these are compared as vectors, so keystroke before clipboard is a
// different expectation from the reverse.
const Methods kKC{"keystroke", "clipboard"};
const Methods kCK{"clipboard", "keystroke"};

// Gives a test its own configuration directory. SetUp leaves it empty, so a test that writes
// nothing sees the missing-file case.
class ProfilesDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes running at the same time out of each other's files;
    // create_directories would accept an existing directory without complaint.
    dir_ = std::filesystem::temp_directory_path() /
           ("quillor-profiles-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& text) {
    // Binary mode keeps the bytes exactly as given, which the byte-order-mark and invalid UTF-8
    // cases depend on. The temporary stream closes at the end of the statement, so the text is on
    // disk before the load, and opening truncates what an earlier row wrote.
    std::ofstream(dir_ / "injection-profiles.json", std::ios::binary) << text;
  }
  std::filesystem::path dir_;
};

TEST(InjectionProfiles, BuiltInTable) {
  auto profiles = read_injection_profiles(builtin_injection_profiles_json());
  ASSERT_TRUE(profiles) << profiles.error().chain();
  // Pins the text itself: a change of white space alters the size although the parsed table stays
  // equal.
  EXPECT_EQ(builtin_injection_profiles_json().size(), 548u);
  EXPECT_EQ(profiles->default_methods, kKC);
  const std::map<std::string, Methods> expected{{"cambio", kKC},
                                                {"chrome", kKC},
                                                {"cosmic", kKC},
                                                {"millennium", kCK},
                                                {"msedge", kKC},
                                                {"notepad", {"keystroke"}},
                                                {"outlook", kKC},
                                                {"safari", kKC},
                                                {"takecare", kCK},
                                                {"teams", kCK},
                                                {"textedit", {"keystroke"}},
                                                {"winword", kKC}};
  // Comparing whole maps catches an extra application as well as a missing or altered one.
  EXPECT_EQ(profiles->apps, expected);
}

TEST(InjectionProfiles, ReadRulesAndErrors) {
  struct Row {
    const char* name;
    const char* json;
    bool ok;
  };
  // Repetition is judged by place: a repeated unknown member such as "version" is accepted, a
  // repeated "default" or "apps" is refused even when both values are equal or empty, and a
  // repeated key inside "apps" is accepted.
  const Row rows[] = {
      {"empty object", "{}", true},
      {"other members ignored", R"({"version": 3, "version": 4, "apps": {}})", true},
      {"later equal app key wins", R"({"apps": {"a": ["ax"], "a": ["clipboard"]}})", true},
      {"default twice", R"({"default": [], "default": ["ax"]})", false},
      {"apps twice", R"({"apps": {}, "apps": {}})", false},
      {"default not an array", R"({"default": "keystroke"})", false},
      {"default element not a string", R"({"default": ["keystroke", 1]})", false},
      {"apps not an object", R"({"apps": []})", false},
      {"app list not an array", R"({"apps": {"x": "clipboard"}})", false},
      {"not an object", R"(["keystroke"])", false},
      {"trailing content", R"({} x)", false},
      {"trailing white space", "{}\n\t ", true},
      {"syntax error", R"({"apps": )", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto profiles = read_injection_profiles(row.json);
    EXPECT_EQ(profiles.ok(), row.ok) << (profiles ? "" : profiles.error().chain());
  }
  // The table above shows only that a repeated application key is accepted; this shows which list
  // survives.
  auto later = read_injection_profiles(R"({"apps": {"a": ["ax"], "a": ["clipboard"]}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->apps.at("a"), Methods{"clipboard"});
}

TEST_F(ProfilesDir, MissingFileGivesTheBuiltInTable) {
  testing::LogCapture logs;
  auto builtin = read_injection_profiles(builtin_injection_profiles_json());
  EXPECT_EQ(load_injection_profiles(dir_), *builtin);
  // A directory that does not exist counts the same as one without the file: built-in table, no
  // log line.
  EXPECT_EQ(load_injection_profiles(dir_ / "missing"), *builtin);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ProfilesDir, MergeRules) {
  struct Row {
    const char* name;
    const char* file;
    // The complete expected default list, whereas the next member holds just the differences from
    // the built-in applications.
    Methods default_methods;
    std::map<std::string, Methods> changed;  // apps entries added or replaced
  };
  // An empty list means different things by place: as "default" it leaves keystroke, clipboard in
  // force, but for "Chrome" it replaces the built-in list with nothing. In the byte-order row both
  // keys lower-case to "teams"; 'T' (0x54) sorts before 't' (0x74), so "teams" is applied last and
  // gives ax, although "Teams" stands later in the file.
  const Row rows[] = {
      {"empty default keeps the built-in one", R"({"default": []})", kKC, {}},
      {"default replaced whole", R"({"default": ["ax"]})", {"ax"}, {}},
      {"key lower-cased", R"({"apps": {"Word": ["clipboard"]}})", kKC, {{"word", {"clipboard"}}}},
      {"entry replaced by an empty list", R"({"apps": {"Chrome": []}})", kKC, {{"chrome", {}}}},
      {"last key in byte order wins",
       R"({"apps": {"teams": ["ax"], "Teams": ["keystroke"]}})",
       kKC,
       {{"teams", {"ax"}}}},
      {"blanks kept",
       R"({"apps": {" notepad ": ["clipboard"]}})",
       kKC,
       {{" notepad ", {"clipboard"}}}},
      {"lists taken as written",
       R"({"apps": {"x": ["nope", "ax", "ax"]}})",
       kKC,
       {{"x", {"nope", "ax", "ax"}}}},
      {"extra member read", R"({"version": 2, "default": ["clipboard"]})", {"clipboard"}, {}},
  };
  const auto builtin = *read_injection_profiles(builtin_injection_profiles_json());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.file);
    testing::LogCapture logs;
    // A fresh copy for each row, so that one row's changes do not leak into the next expectation.
    auto expected = builtin;
    expected.default_methods = row.default_methods;
    for (const auto& [key, methods] : row.changed) expected.apps[key] = methods;
    EXPECT_EQ(load_injection_profiles(dir_), expected);
    // Merging is silent even for a list naming an unknown method such as "nope".
    EXPECT_TRUE(logs.lines().empty());
  }
}

TEST_F(ProfilesDir, InvalidFileIsIgnoredWholeWithOneWarning) {
  // The first two are well-formed JSON that breaks the reader's rules, the third is an empty
  // object behind a UTF-8 byte-order mark, and the last is cut short.
  const char* files[] = {R"({"default": ["ax"], "default": ["ax"]})", R"({"apps": {"x": [1]}})",
                         "\xEF\xBB\xBF{}", "{"};
  const auto builtin = *read_injection_profiles(builtin_injection_profiles_json());
  for (const char* file : files) {
    SCOPED_TRACE(file);
    write(file);
    testing::LogCapture logs;
    // Nothing is salvaged: the first file's ax default is not applied.
    EXPECT_EQ(load_injection_profiles(dir_), builtin);
    const auto lines = logs.lines();
    // Must stop the test on failure, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN quillor_dictate_desktop::injection::profiles: "
                            "ignoring invalid injection-profiles.json: "),
              std::string::npos)
        << lines[0];
  }
}

TEST_F(ProfilesDir, InvalidUtf8IsTreatedAsUnreadable) {
  // The byte 0xFF cannot occur in UTF-8. Unlike the invalid files above, this one falls back to
  // the built-in table without a warning.
  write("{\"apps\": {\"\xff\": [\"ax\"]}}");
  testing::LogCapture logs;
  EXPECT_EQ(load_injection_profiles(dir_),
            *read_injection_profiles(builtin_injection_profiles_json()));
  EXPECT_TRUE(logs.lines().empty());
}

// Lookups through the engine with merged profiles: what an override means for an application.
TEST_F(ProfilesDir, OverridesAsTheEngineSeesThem) {
  struct Row {
    const char* name;
    const char* file;
    const char* app;
    Methods expected;
  };
  // A key matches when it occurs within the application name: "word" is found in "microsoft word",
  // while the built-in "winword" is not, so without the override that application gets the
  // default. A list that yields no known injector, whether empty or just "nope", opens up all
  // three, and a repeated name is not collapsed.
  const Row rows[] = {
      {"no file: default", "{}", "microsoft word", kKC},
      {"new key by substring",
       R"({"apps": {"Word": ["clipboard"]}})",
       "microsoft word",
       {"clipboard"}},
      {"empty list: every injector",
       R"({"apps": {"Chrome": []}})",
       "google chrome",
       {"keystroke", "clipboard", "ax"}},
      {"default of unknown names: every injector",
       R"({"default": ["nope"]})",
       "gedit",
       {"keystroke", "clipboard", "ax"}},
      {"default ax only", R"({"default": ["ax"]})", "gedit", {"ax"}},
      {"repeated name twice",
       R"({"apps": {"gedit": ["clipboard", "clipboard"]}})",
       "gedit",
       {"clipboard", "clipboard"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write(row.file);
    auto engine = new_injection(load_injection_profiles(dir_), {});
    Methods names;
    for (auto* injector : engine->injectors_for_app(row.app)) names.emplace_back(injector->name());
    EXPECT_EQ(names, row.expected);
  }
}

}  // namespace
}  // namespace quillor::injection
