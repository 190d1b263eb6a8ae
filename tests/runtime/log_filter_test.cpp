#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "runtime/log.hpp"

namespace quillor::log {
namespace {

constexpr const char* kCore = "quillor_dictate_desktop::core";
constexpr const char* kStream = "quillor_dictate_desktop::stream";

TEST(LogFilter, StartUpRules) {
  struct Row {
    const char* name;
    const char* value;  // nullptr: unset
    Level level;
    const char* target;
    bool shown;
  } rows[] = {
      {"unset shows info", nullptr, Level::info, kStream, true},
      {"unset hides debug", nullptr, Level::debug, kStream, false},
      {"debug directive", "debug", Level::debug, kStream, true},
      {"target directive wins", "warn,quillor_dictate_desktop::core=debug", Level::debug, kCore,
       true},
      {"other targets stay at warn", "warn,quillor_dictate_desktop::core=debug", Level::info,
       kStream, false},
      {"one bad directive falls back to info (debug hidden)", "debug,quillor=loud", Level::debug,
       kStream, false},
      {"one bad directive falls back to info (info shown)", "debug,quillor=loud", Level::info,
       kStream, true},
      {"empty logs nothing, not even errors", "", Level::error, kStream, false},
      {"off", "off", Level::error, kCore, false},
      {"submodule of a target", "error,quillor_dictate_desktop=trace", Level::trace, kCore, true},
      {"not valid text falls back to info", "debug\xff", Level::debug, kCore, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Null and empty are different cases: null gives the info default, "" silences everything. One
    // bad directive discards the whole value, so the valid debug in "debug,quillor=loud" has no
    // effect either.
    EXPECT_EQ(Filter::from_env_value(row.value).enabled(row.level, row.target), row.shown);
  }
}

TEST(LogOutput, LineFormatLevelColumnAndColours) {
  std::vector<std::string> lines;
  auto capture = [&](bool colours) {
    lines.clear();
    // Needed because capture runs twice, and an install is refused while another output is in
    // place.
    uninstall_output();
    ASSERT_TRUE(install_output_to({colours, *Filter::parse("trace")}, [&](std::string_view l) {
                  lines.emplace_back(l);
                }).ok());
    info(kCore, "started {}", 1);
    warn(kStream, "gateway slow");
    trace(kCore, "t");
  };
  capture(false);
  // A failed ASSERT inside capture leaves only the lambda, so the count is checked here before
  // lines are indexed.
  ASSERT_EQ(lines.size(), 3u);
  // The level is right-aligned to five characters, which gives two blanks before INFO and one
  // before TRACE. The newline is part of the line handed to the sink.
  const std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quillor_dictate_desktop::core: started 1\n$)");
  EXPECT_TRUE(std::regex_match(lines[0], line)) << lines[0];
  EXPECT_NE(lines[1].find("Z  WARN quillor_dictate_desktop::stream: gateway slow"),
            std::string::npos);
  EXPECT_NE(lines[2].find("Z TRACE "), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find('\x1b'), std::string::npos);
  capture(true);
  EXPECT_NE(lines[0].find('\x1b'), std::string::npos);
  // A second destination is refused while one is installed.
  EXPECT_FALSE(install_output({}).ok());
  uninstall_output();
  // The value "1" turns colours off, while an empty one counts like an unset one.
  EXPECT_FALSE(colours_from_env("1"));
  EXPECT_TRUE(colours_from_env(""));
  EXPECT_TRUE(colours_from_env(nullptr));
  EXPECT_TRUE(colours_from_env("\xff\xfe")) << "not valid text leaves colours on";
}

// Text from outside reaches log lines: whatever it holds, one event stays one line and sends
// nothing to the terminal but printable text.
TEST(LogOutput, ControlCharactersAndInvalidBytesAreEscaped) {
  struct Row {
    const char* name;
    std::string message;
    std::string shown;
  };
  const Row rows[] = {
      {"forged line", "get_settings\n2026-01-31T09:05:07.123456Z ERROR x: forged",
       "get_settings\\n2026-01-31T09:05:07.123456Z ERROR x: forged"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"terminal escape", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control", "x\u0085y\u009b", "x\\u0085y\\u009b"},
      {"bytes that are not UTF-8", "\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},
      {"truncated sequence at the end", "ok\xe2\x82", "ok\\xe2\\x82"},
      {"bidirectional overrides and isolates",
       "ok \u202egnp.exe\u202c \u202a\u202b\u202d \u2066\u2067\u2068\u2069",
       "ok \\u202egnp.exe\\u202c \\u202a\\u202b\\u202d \\u2066\\u2067\\u2068\\u2069"},
      {"text stays as it is", "Hej d\u00e5 \U0001F600 \u00a0\u2028",
       "Hej d\u00e5 \U0001F600 \u00a0\u2028"},
  };
  std::vector<std::string> lines;
  uninstall_output();
  ASSERT_TRUE(install_output_to({false, *Filter::parse("trace")}, [&](std::string_view l) {
                lines.emplace_back(l);
              }).ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lines.clear();
    info(kCore, "{}", row.message);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.substr(line.find(": ") + 2), row.shown + "\n");
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one event, one line";
    EXPECT_EQ(escape_controls(row.message), row.shown);
  }
  // The target is escaped too (GLib's log domains become targets).
  lines.clear();
  write(Level::warn, "dom\nain", "m");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN dom\\nain: m\n"), std::string::npos) << lines[0];
  uninstall_output();
}

}  // namespace
}  // namespace quillor::log
