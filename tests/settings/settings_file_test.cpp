#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "runtime/files.hpp"
#include "settings/settings_file.hpp"

namespace quillor {
namespace {

namespace fs = std::filesystem;

// The process id and test name keep parallel runs out of each other's directory. SetUp clears
// leftovers but creates nothing, so a test that writes a file itself must make the directories
// first.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quillor-settings-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path() const { return dir_ / "cfg" / "settings.json"; }
  // Dereferences the result unchecked, so call it just where the file must be readable.
  static std::string read(const fs::path& p) { return *read_file(p); }
  fs::path dir_;
};

// The exact text of a default save: two-space indent, members in a fixed order, the gain written
// as 1.0, and no newline after the last brace.
constexpr const char* kDefaultFile = R"({
  "hotkey": "right_ctrl",
  "mode": "push",
  "language": "sv",
  "style": "formal",
  "stylePerCategory": {
    "chat": "casual",
    "ehr": "formal",
    "email": "conversational"
  },
  "micDeviceId": null,
  "noiseSuppression": false,
  "micGain": 1.0,
  "liveText": false,
  "sounds": true,
  "soundTheme": "subtle",
  "autostart": true,
  "ehr": {
    "systems": {},
    "learnHeadings": [
      "Kontaktorsak",
      "Anamnes",
      "Status",
      "Bedömning",
      "Plan",
      "Behandling",
      "Diagnos"
    ]
  }
})";

TEST_F(SettingsFile, DefaultsSaveByteForByte) {
  ASSERT_TRUE(save_settings(path(), Settings{}).ok()) << "creates the missing directory";
  EXPECT_EQ(read(path()), kDefaultFile);
  // With the hotkey text of the other platform the sizes are the well-known ones.
  Settings fn;
  fn.hotkey = "fn";
  const auto file = settings_to_file_text(fn);
  // The text differs from kDefaultFile in the hotkey alone, and "fn" is eight bytes shorter than
  // "right_ctrl". The size is in bytes, so the ö in Bedömning counts twice.
  EXPECT_EQ(file.size(), 526u);
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 29);
  EXPECT_EQ(settings_to_json(fn).size(), 383u);
  // The mask drops bits such as setgid, which a parent directory can pass on, and compares just
  // the read, write and execute bits.
  EXPECT_EQ(fs::status(path().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SettingsFile, ValuesRoundTripWithTheirWrittenForms) {
  Settings s;
  s.mic_gain = 2;
  s.hotkey = "a\"b\\c\x01\x7f\b\f\n\r\tå";
  // Indexing creates the entry, so its tab count is the default 0 expected in the text below.
  s.ehr.systems["cosmic"].method = TransferMethod::keyboard;
  s.extra["zeta"] = OrderedJson::parse(R"({"n":[1,2.5,{}],"e":[]})");
  s.extra["alpha"] = 1;
  const auto compact = settings_to_json(s);
  EXPECT_NE(compact.find(R"("micGain":2.0)"), std::string::npos);
  EXPECT_NE(compact.find(R"("hotkey":"a\"b\\c\u0001)"
                         "\x7f"
                         R"(\b\f\n\r\tå")"),
            std::string::npos)
      << compact;
  EXPECT_NE(
      compact.find(R"("ehr":{"systems":{"cosmic":{"method":"keyboard","tabsBetweenFields":0}})"),
      std::string::npos);
  // Extra members come out sorted although zeta was added first. Inside zeta the order stays as
  // parsed, n before e.
  EXPECT_LT(compact.find("\"alpha\""), compact.find("\"zeta\""));
  EXPECT_LT(compact.find("\"ehr\""), compact.find("\"alpha\"")) << "extra members follow ehr";
  EXPECT_NE(compact.find(R"("zeta":{"n":[1,2.5,{}],"e":[]})"), std::string::npos);
  ASSERT_TRUE(save_settings(path(), s).ok());
  auto back = parse_settings_file(read(path()));
  ASSERT_TRUE(back.ok()) << back.error().chain();
  // Parsing alone does not normalise, so the odd values must come back exactly as saved.
  EXPECT_EQ(*back, s);
}

TEST_F(SettingsFile, LoadingNeverWritesAndKeepsARefusedFileAside) {
  EXPECT_EQ(load_settings(path()), Settings{});
  EXPECT_FALSE(fs::exists(path())) << "a missing file stays missing";

  fs::create_directories(path().parent_path());
  // Mode texts are case-sensitive, and one bad member refuses the whole file, so the valid
  // language "en" is not picked up either.
  const std::string refused = R"({"mode":"Toggle","language":"en"})";
  std::ofstream(path()) << refused;
  EXPECT_EQ(load_settings(path()), Settings{}) << "a refused file gives the defaults";
  EXPECT_EQ(read(path()), refused) << "the refused file is left unchanged";
  auto kept = path();
  // Appends to the full name, giving settings.json.invalid; the original extension stays.
  kept += ".invalid";
  EXPECT_EQ(read(kept), refused);

  // Values out of range are not refused: a gain of 9 is lowered to 2.0 and the language is
  // trimmed, so no defaults step in here.
  std::ofstream(path(), std::ios::trunc) << R"({"micGain":9,"language":" en "})";
  auto loaded = load_settings(path());
  EXPECT_EQ(loaded.mic_gain, 2.0) << "loading normalises";
  EXPECT_EQ(loaded.language, "en");
}

TEST_F(SettingsFile, EveryRefusedFileIsKeptAndNoneReplacesAnEarlierOne) {
  fs::create_directories(path().parent_path());
  auto kept = [this](const char* suffix) {
    auto p = path();
    p += suffix;
    return p;
  };
  const std::string first = R"({"mode":"Toggle"})";
  const std::string second = R"({"micGain":"loud"})";
  std::ofstream(path()) << first;
  load_settings(path());
  // Puts a good file in place between the two bad ones, as an application would. The second load
  // then finds .invalid taken and must move on to .invalid.1.
  ASSERT_TRUE(save_settings(path(), Settings{}).ok());
  std::ofstream(path(), std::ios::trunc) << second;
  load_settings(path());
  EXPECT_EQ(read(kept(".invalid")), first) << "the first kept copy stays";
  EXPECT_EQ(read(kept(".invalid.1")), second);
  // The kept copy may hold the same private settings, so it is owner-only whatever mode the stream
  // gave the original.
  EXPECT_EQ(fs::status(kept(".invalid.1")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Started again and again (launch at login) with the same refused file: one copy per distinct
// text, however often it is read.
TEST_F(SettingsFile, ARefusedTextIsKeptOnceHoweverOftenItIsRead) {
  fs::create_directories(path().parent_path());
  const auto kept_names = [this] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(path().parent_path())) {
      const auto name = e.path().filename().string();
      if (name != "settings.json") names.insert(name);
    }
    return names;
  };
  const std::string first = R"({"mode":"Toggle"})";
  const std::string second = R"({"micGain":"loud"})";
  std::ofstream(path()) << first;
  for (int start = 0; start < 3; ++start) load_settings(path());
  EXPECT_EQ(kept_names(), (std::set<std::string>{"settings.json.invalid"}));

  std::ofstream(path(), std::ios::trunc) << second;
  load_settings(path());
  load_settings(path());
  std::ofstream(path(), std::ios::trunc) << first;
  load_settings(path());
  EXPECT_EQ(kept_names(),
            (std::set<std::string>{"settings.json.invalid", "settings.json.invalid.1"}))
      << "a text seen before is not kept again";

  // Only the kept names count: an edited copy or a look-alike name holds nothing kept.
  std::ofstream(path().parent_path() / "settings.json.invalid", std::ios::trunc) << "edited";
  std::ofstream(path().parent_path() / "settings.json.invalid.bak") << second;
  std::ofstream(path(), std::ios::trunc) << second;
  load_settings(path());
  EXPECT_EQ(kept_names().size(), 3u);
  std::ofstream(path(), std::ios::trunc) << first;
  load_settings(path());
  EXPECT_EQ(kept_names().size(), 4u);
  EXPECT_EQ(read(path().parent_path() / "settings.json.invalid.2"), first);
}

TEST_F(SettingsFile, AFileThatCannotBeReadIsMovedAsideBeforeAnySave) {
  // A directory in the file's place cannot be read even by root; the user's settings could be in
  // anything that fails to read, so it must survive the next save.
  fs::create_directories(path());
  // A marker inside the directory shows that it was moved with its contents, not emptied or
  // replaced.
  std::ofstream(path() / "inside") << "what the user had";
  EXPECT_EQ(load_settings(path()), Settings{});
  auto kept = path();
  kept += ".invalid";
  EXPECT_EQ(read(kept / "inside"), "what the user had");
  ASSERT_TRUE(save_settings(path(), Settings{}).ok()) << "the next save has the name to itself";
  EXPECT_EQ(read(kept / "inside"), "what the user had");
}

TEST_F(SettingsFile, DirectoryAndFileArePrivateToTheUser) {
  struct Row {
    const char* name;
    // Empty means that the directory does not exist before the save.
    std::optional<fs::perms> existing_dir;
  } rows[] = {
      {"new directory", std::nullopt},
      {"existing open directory is tightened", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec},
      {"existing private directory", fs::perms::owner_all},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before leaves a directory and a file behind, which would spoil the case of a new
    // directory.
    fs::remove_all(dir_);
    if (row.existing_dir) {
      fs::create_directories(path().parent_path());
      // Setting the exact bits undoes the effect of the umask on the directory just created.
      fs::permissions(path().parent_path(), *row.existing_dir, fs::perm_options::replace);
    }
    ASSERT_TRUE(save_settings(path(), Settings{}).ok());
    EXPECT_EQ(fs::status(path().parent_path()).permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(SettingsFile, FailedWriteLeavesTheOldFileIntact) {
  Settings old;
  old.language = "en";
  ASSERT_TRUE(save_settings(path(), old).ok());
  const auto before = read(path());

  // A file-size limit below the new text makes the write itself fail halfway.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tiny = saved;
  // Just the soft limit is lowered, so the process can raise it again without privileges. With
  // SIGXFSZ ignored, the write returns an error instead of ending the process.
  tiny.rlim_cur = 100;
  setrlimit(RLIMIT_FSIZE, &tiny);
  Settings big;
  big.language = std::string(4000, 'x');
  auto r = save_settings(path(), big);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave later
  // tests under the limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_FALSE(r.ok());
  // The message names the settings file, not a temporary one.
  EXPECT_EQ(r.error().message(), "writing " + path().string());
  EXPECT_EQ(read(path()), before);
  for (const auto& entry : fs::directory_iterator(path().parent_path())) {
    EXPECT_EQ(entry.path().filename(), "settings.json") << "no temporary file left behind";
  }
}

TEST_F(SettingsFile, ConcurrentSavesNeverMixTheirTexts) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      Settings s;
      // Each thread has its own letter and length, from 1000 times a to 3100 times h, so a mixture
      // of two texts would show.
      s.language =
          std::string(static_cast<std::size_t>(1000 + t * 300), static_cast<char>('a' + t));
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_settings(path(), s).ok());
    });
  }
  for (auto& th : threads) th.join();
  auto back = parse_settings_file(read(path()));
  ASSERT_TRUE(back.ok());
  // Which thread saves last is open. A text of one repeated letter shows that the file came from a
  // single save, and a leftover tail of a longer text would already have failed to parse.
  EXPECT_EQ(back->language.find_first_not_of(back->language[0]), std::string::npos);
}

TEST_F(SettingsFile, DirectoryThatCannotBeCreated) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "cfg") << "a file where the directory should be";
  auto r = save_settings(path(), Settings{});
  ASSERT_FALSE(r.ok());
  // The error names the directory, which is the step that failed, and not the settings file.
  EXPECT_EQ(r.error().message(), "creating config dir " + (dir_ / "cfg").string());
}

}  // namespace
}  // namespace quillor
