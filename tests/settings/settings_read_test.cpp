/*
 * Feeds settings texts to the reader and checks which are accepted, what the resulting values are
 * and how refusals are worded. A missing member takes its default, but one unusable known member
 * refuses the whole object. Repeats depend on the level: a fixed member name may occur once, while
 * map keys and unknown names keep their later value. The reader leaves range limits to
 * normalising, so values such as 255 tabs pass through unchanged.
 */
#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace quillor {
namespace {

TEST(SettingsRead, EmptyObjectGivesEveryDefault) {
  auto s = parse_settings_file("{}");
  ASSERT_TRUE(s.ok());
  // Compares the whole value, so a new member whose reading default differs from its initial value
  // fails here.
  EXPECT_EQ(*s, Settings{});
  EXPECT_EQ(s->hotkey, "right_ctrl");
  EXPECT_EQ(s->mode, DictationMode::push);
  EXPECT_EQ(s->language, "sv");
  // The map sorts its keys, and "chat" is the first of the three default categories.
  EXPECT_EQ(s->style_per_category.begin()->first, "chat") << "ordered by key";
  EXPECT_FALSE(s->mic_device_id);
  EXPECT_EQ(s->mic_gain, 1.0);
  EXPECT_EQ(s->sound_theme, "subtle");
  EXPECT_TRUE(s->ehr.systems.empty());
  EXPECT_EQ(s->ehr.learn_headings.size(), 7u);
}

TEST(SettingsRead, RefusesTheWholeObject) {
  // Each text has one thing wrong and the rest well-formed, so a refusal can be traced to the
  // named cause. The tab rows sit just outside 0 to 255, and the gain row complements
  // AcceptedForms, where the integer 2 is taken as 2.0.
  struct Row {
    const char* name;
    const char* text;
  } rows[] = {
      {"capitalised mode", R"({"mode":"Toggle"})"},
      {"known key twice", R"({"hotkey":"a","hotkey":"b"})"},
      {"ehr key twice", R"({"ehr":{"learnHeadings":[],"learnHeadings":[]}})"},
      {"system key twice", R"({"ehr":{"systems":{"x":{"method":"auto","method":"auto"}}}})"},
      {"not an object", R"([1])"},
      {"wrong member type", R"({"sounds":"yes"})"},
      {"integer gain ok but string gain not", R"({"micGain":"1"})"},
      {"tabs 256", R"({"ehr":{"systems":{"x":{"tabsBetweenFields":256}}}})"},
      {"tabs -1", R"({"ehr":{"systems":{"x":{"tabsBetweenFields":-1}}}})"},
      {"tabs 1.5", R"({"ehr":{"systems":{"x":{"tabsBetweenFields":1.5}}}})"},
      {"heading not text", R"({"ehr":{"learnHeadings":[1]}})"},
      {"style map value", R"({"stylePerCategory":{"ehr":"Formal"}})"},
      {"device id number", R"({"micDeviceId":3})"},
      {"text after object", "{} x"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty text", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parse_settings_file(row.text).ok());
  }
}

TEST(SettingsRead, RefusalTexts) {
  // The wording separates the kind of a value from its range: 256 and -1 are integers and give
  // "invalid value", while 1.5 gives "invalid type". In the row with two bad members, sounds comes
  // first in the text and is the one reported, so the reader has to follow the order of the text.
  // Duplicate messages give the bare member name, even below a system named "x/y".
  struct Row {
    const char* name;
    const char* text;
    const char* refusal;
  } rows[] = {
      {"not an object", R"([1])", "invalid type: a sequence, expected struct Settings"},
      {"boolean", R"({"sounds":"yes"})", "invalid type: a string, expected a boolean"},
      {"gain", R"({"micGain":"1"})", "invalid type: a string, expected f64"},
      {"device id", R"({"micDeviceId":3})", "invalid type: an integer, expected a string or null"},
      {"known key twice", R"({"hotkey":"a","hotkey":"b"})", "duplicate field `hotkey`"},
      {"first fault in the text wins", R"({"sounds":1,"hotkey":2})",
       "invalid type: an integer, expected a boolean"},
      {"ehr not an object", R"({"ehr":[]})",
       "invalid type: a sequence, expected struct EhrSettings"},
      {"ehr key twice", R"({"ehr":{"learnHeadings":[],"learnHeadings":[]}})",
       "duplicate field `learnHeadings`"},
      {"heading", R"({"ehr":{"learnHeadings":[1]}})",
       "invalid type: an integer, expected a string"},
      {"system not an object", R"({"ehr":{"systems":{"x":1}}})",
       "invalid type: an integer, expected struct EhrSystemSettings"},
      {"system key twice", R"({"ehr":{"systems":{"x/y":{"method":"auto","method":"auto"}}}})",
       "duplicate field `method`"},
      {"tabs too large", R"({"ehr":{"systems":{"x":{"tabsBetweenFields":256}}}})",
       "invalid value: integer `256`, expected u8"},
      {"tabs negative", R"({"ehr":{"systems":{"x":{"tabsBetweenFields":-1}}}})",
       "invalid value: integer `-1`, expected u8"},
      {"tabs fraction", R"({"ehr":{"systems":{"x":{"tabsBetweenFields":1.5}}}})",
       "invalid type: a floating point number, expected u8"},
      {"tabs text", R"({"ehr":{"systems":{"x":{"tabsBetweenFields":"1"}}}})",
       "invalid type: a string, expected u8"},
      {"style value", R"({"stylePerCategory":{"ehr":1}})",
       "invalid type: an integer, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = parse_settings_file(row.text);
    ASSERT_FALSE(got.ok());
    // The whole chain must equal the text, so added outer context would fail these rows too.
    EXPECT_EQ(got.error().chain(), row.refusal);
  }
}

TEST(SettingsRead, BoundsTheUnknownMembers) {
  // Builds two known members plus the given number of unknown ones, x0, x1 and so on. The known
  // two must not count towards the limit, or the first case below would already be refused.
  auto object_with = [](std::size_t unknown) {
    OrderedJson v = {{"hotkey", "right_ctrl"}, {"ehr", OrderedJson::object()}};
    for (std::size_t i = 0; i < unknown; ++i) v["x" + std::to_string(i)] = i;
    return v;
  };
  auto at_limit = read_settings_map(object_with(kMaxUnknownSettingsMembers));
  ASSERT_TRUE(at_limit.ok());
  // Exactly the limit is accepted and nothing is dropped; one more refuses the whole object
  // instead of cutting the surplus.
  EXPECT_EQ(at_limit->extra.size(), kMaxUnknownSettingsMembers);
  auto over = read_settings_map(object_with(kMaxUnknownSettingsMembers + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(),
            "more than " + std::to_string(kMaxUnknownSettingsMembers) + " unknown members");
}

TEST(SettingsRead, AcceptedForms) {
  // White space after the object is allowed, unlike other text. The last piece is an ordinary
  // literal because a raw string would keep \n and \t as backslash and letter.
  auto s = parse_settings_file(R"({
    "micGain": 2, "micDeviceId": null,
    "zeta": {"n": [1, 2]}, "alpha": 1, "alpha": 5,
    "stylePerCategory": {"ehr": "casual", "ehr": "formal"},
    "ehr": {"unknown": 1, "systems": {"x": {"method": "stepwise", "tabsBetweenFields": 255, "junk": 1},
                                      "x": {"method": "clipboard"}}}
  }  )"
                               "\n\t");
  ASSERT_TRUE(s.ok()) << s.error().chain();
  EXPECT_EQ(s->mic_gain, 2.0);
  EXPECT_EQ(s->extra.at("alpha"), 5) << "an unknown key twice keeps its later value";
  EXPECT_EQ(s->style_per_category.size(), 1u) << "present map replaces the defaults";
  // Within the map a repeated key is no error, and the later "formal" replaces "casual".
  EXPECT_EQ(s->style_per_category.at("ehr"), DictationStyle::formal);
  ASSERT_EQ(s->ehr.systems.size(), 1u);
  EXPECT_EQ(s->ehr.systems.at("x").method, TransferMethod::clipboard) << "later entry wins";
  // The later entry replaces the earlier one whole and is not merged with it: the second x gives
  // no tab count, so it is 0 and not 255.
  EXPECT_EQ(s->ehr.systems.at("x").tabs_between_fields, 0);
  // Read separately, because the repeated x above hides what the first entry gave.
  auto stepwise = parse_settings_file(
      R"({"ehr":{"systems":{"x":{"method":"stepwise","tabsBetweenFields":255}}}})");
  ASSERT_TRUE(stepwise.ok());
  // "stepwise" is accepted as a second name for the keyboard method.
  EXPECT_EQ(stepwise->ehr.systems.at("x").method, TransferMethod::keyboard);
  EXPECT_EQ(stepwise->ehr.systems.at("x").tabs_between_fields, 255);
  auto empty_lists = parse_settings_file(R"({"stylePerCategory":{},"ehr":{"learnHeadings":[]}})");
  ASSERT_TRUE(empty_lists.ok());
  // An empty map or list that is present stays empty; the defaults apply when the member is
  // absent.
  EXPECT_TRUE(empty_lists->style_per_category.empty());
  EXPECT_TRUE(empty_lists->ehr.learn_headings.empty());
}

TEST(SettingsRead, EnumerationErrorsListTheAcceptedTexts) {
  // With four texts the message says "one of"; with two, as for the mode, it joins them with "or".
  auto m = parse_transfer_method("fax");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(),
            "unknown variant `fax`, expected one of `auto`, `keyboard`, `stepwise`, `clipboard`");
  EXPECT_EQ(parse_dictation_mode("Push").error().message(),
            "unknown variant `Push`, expected `push` or `toggle`");
  auto v = parse_settings_file("5");
  ASSERT_FALSE(v.ok());
  // The refusal names the expected structure, also when the text is a lone number.
  EXPECT_NE(v.error().message().find("struct Settings"), std::string::npos);
}

}  // namespace
}  // namespace quillor
