/*
 * Pins the rules that bring settings into their allowed ranges, and the sorted value form that
 * settings are turned into and read back from. Normalising works in place and reports no error:
 * bad values are trimmed, clamped, dropped or replaced by a default. Running it a second time must
 * change nothing.
 */
#include <gtest/gtest.h>

#include <limits>

#include "settings/settings.hpp"

namespace quillor {
namespace {

TEST(SettingsNormalize, Limits) {
  Settings s;
  s.hotkey = " \u3000 ";
  s.language = "";
  s.mic_device_id = " ";
  s.mic_gain = 0.1;
  // Four of these names are dropped whatever their value; an unknown name such as keep survives.
  s.extra = {{"appUrl", 1}, {"overlayPosition", 2}, {"keep", 3}, {"onboardingDone", true},
             {"telemetryOptIn", false}};
  s.ehr.systems["a"].tabs_between_fields = 200;
  s.ehr.systems["b"].tabs_between_fields = 10;
  s.ehr.systems["c"].tabs_between_fields = 9;
  // Headings are trimmed, blanks dropped, and duplicates found by lower-case form. The first
  // spelling wins, so " plan " and "PLAN" fall to "Plan".
  s.ehr.learn_headings = {"Plan", " plan ", "", "PLAN", "Status", "ΟΔΟΣ", "οδοσ"};
  normalize_settings(s);
  EXPECT_EQ(s.hotkey, "right_ctrl");
  EXPECT_EQ(s.language, "sv");
  EXPECT_FALSE(s.mic_device_id);
  EXPECT_EQ(s.mic_gain, 0.5);
  EXPECT_EQ(s.extra.size(), 1u);
  EXPECT_TRUE(s.extra.contains("keep"));
  EXPECT_EQ(s.ehr.systems["a"].tabs_between_fields, 10);
  EXPECT_EQ(s.ehr.systems["b"].tabs_between_fields, 10);
  EXPECT_EQ(s.ehr.systems["c"].tabs_between_fields, 9);
  // Final sigma: "ΟΔΟΣ" lowers to "οδος", which differs from "οδοσ".
  EXPECT_EQ(s.ehr.learn_headings, (std::vector<std::string>{"Plan", "Status", "ΟΔΟΣ", "οδοσ"}));
  Settings again = s;
  normalize_settings(again);
  EXPECT_EQ(again, s) << "idempotent";
}

TEST(SettingsNormalize, GainAndIdentifiers) {
  struct Row {
    // A finite gain is clamped to 0.5 through 2.0, so 3 gives 2.0. Infinity and NaN fall back to
    // 1.0 instead of a limit.
    double in, out;
  } rows[] = {{3, 2.0}, {1.25, 1.25}, {std::numeric_limits<double>::infinity(), 1.0},
              {std::numeric_limits<double>::quiet_NaN(), 1.0}, {-5, 0.5}};
  for (const auto& row : rows) {
    Settings s;
    s.mic_gain = row.in;
    normalize_settings(s);
    EXPECT_EQ(s.mic_gain, row.out) << row.in;
  }
  Settings s;
  s.hotkey = "  ctrl+shift+d ";
  s.mic_device_id = "USB mic ";
  // When no heading is left after dropping blanks, the default list returns.
  s.ehr.learn_headings = {" ", "\t"};
  normalize_settings(s);
  EXPECT_EQ(s.hotkey, "ctrl+shift+d");
  EXPECT_EQ(s.mic_device_id, "USB mic ") << "a non-blank id keeps its spaces";
  EXPECT_EQ(s.ehr.learn_headings, default_learn_headings());
}

TEST(SettingsValue, KeyOrderAndReadBack) {
  Settings s;
  s.extra["beta"] = 1;
  const std::string text = settings_to_value(s).dump();
  EXPECT_EQ(text.rfind("{\"autostart\":", 0), 0u) << text;
  // This form sorts its keys and puts extras among them, so beta precedes ehr. In the file text
  // extras follow ehr.
  EXPECT_LT(text.find("\"beta\""), text.find("\"ehr\""));
  // The second closing brace ends the whole object, which shows that stylePerCategory is the last
  // key.
  EXPECT_NE(text.find(R"("stylePerCategory":{"chat":"casual","ehr":"formal","email":"conversational"}})"),
            std::string::npos)
      << text;
  EXPECT_LT(text.find("learnHeadings"), text.find("systems"));
  // A value without "mode" reads the default mode, not the previous one.
  auto value = OrderedJson::parse(R"({"hotkey":"f5"})");
  auto read = read_settings_map(value);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->mode, DictationMode::push);
}

}  // namespace
}  // namespace quillor
