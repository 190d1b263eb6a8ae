#include <gtest/gtest.h>

#include "runtime/json.hpp"

namespace quillor {
namespace {

TEST(StrictJson, RefusesWhatTheLaxParserAccepts) {
  struct Row {
    const char* name;
    // A std::string and not a pointer, since a C string would end at the NUL byte some rows
    // contain.
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"two values", "{}{}"},
      {"leading form feed", "\f{}"},
      {"comment", "{/* */}"},
      // The underlying lexer takes a NUL byte for the end of the input.
      {"NUL byte, then trailing text", std::string("{}") + std::string(1, '\0') + "x"},
      {"NUL byte after the value", std::string("{}") + std::string(1, '\0')},
      {"NUL byte inside a string", std::string("[\"a") + std::string(1, '\0') + "\"]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parse_json_strict(row.text).ok());
  }
  // Blank, tab, carriage return and line feed are the whitespace JSON allows; the form feed
  // refused above is not.
  EXPECT_TRUE(parse_json_strict(" \t\r\n{} \n").ok());
}

TEST(StrictJson, ATextIsItsWholeLengthAndANulByteMakesItInvalid) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string text;
    // Lines and columns count from 1 and point at the NUL byte itself: after the two characters of
    // "12" it is column 3.
    const char* at;
  } rows[] = {
      {"after an object", "{\"hotkey\":\"x\"}\0{\"more\":1}"s, "line 1 column 15"},
      {"after a number", "12\0"s, "line 1 column 3"},
      {"inside a string", "[\"a\0b\"]"s, "line 1 column 4"},
      {"leading", "\0{}"s, "line 1 column 1"},
      {"on a later line", "{\n\"a\":1}\n\0"s, "line 3 column 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = parse_json_strict(row.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), std::string("invalid JSON at ") + row.at);
  }
}

TEST(GeneralJson, IsItsWholeLengthToo) {
  using namespace std::string_literals;
  // The last value of a repeated key wins, and "a" comes out before "b" although the text has them
  // the other way round.
  EXPECT_EQ(parse_json_value(R"({"b":1,"a":2,"a":3})")->dump(), R"({"a":3,"b":1})");
  // The s suffix keeps all five bytes; without it the parser would be given only the valid "{}".
  EXPECT_FALSE(parse_json_value("{}\0{}"s));
  EXPECT_FALSE(parse_json_value("{} x"));
  EXPECT_FALSE(parse_json_value(""));
}

TEST(StrictJson, BoundsTheMembersOfEachObject) {
  // Builds an object of n distinct members: 3 and "k" give {"k0":0,"k1":1,"k2":2}.
  auto object_of = [](std::size_t n, std::string_view prefix) {
    std::string text = "{";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) text += ',';
      text += "\"" + std::string(prefix) + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  const JsonParseOptions three{.max_object_members = 3};
  ASSERT_TRUE(parse_json_strict(object_of(3, "k"), three).ok());
  auto refused = parse_json_strict(object_of(4, "k"), three);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid JSON: an object with more than 3 members");
  // Repeated keys add no member, and the bound is per object, not for the whole text.
  EXPECT_TRUE(
      parse_json_strict(R"({"a":1,"a":2,"a":3,"a":4,"b":{"x":1,"y":2,"z":3}})", three).ok());
  EXPECT_TRUE(
      parse_json_strict("[" + object_of(3, "a") + "," + object_of(3, "b") + "]", three).ok());
  // The default bound lets ordinary records through and refuses a flood.
  EXPECT_TRUE(parse_json_strict(object_of(kMaxJsonObjectMembers, "k")).ok());
  // Together with the line above this tests both sides of the limit: exactly the maximum passes,
  // one more fails.
  EXPECT_FALSE(parse_json_strict(object_of(kMaxJsonObjectMembers + 1, "k")).ok());
}

TEST(StrictJson, LargeObjectsKeepDeclarationOrderAndTheirValues) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i)
    text += (i ? ",\"k" : "\"k") + std::to_string(4999 - i) + "\":" + std::to_string(i);
  text += ",\"k0\":{\"deep\":[1,{\"x\":2}]}}";
  auto r = parse_json_strict(text);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->value.size(), 5000u);
  EXPECT_EQ(r->value.begin().key(), "k4999");
  EXPECT_EQ(r->value.get_ref<const OrderedJson::object_t&>().back().first, "k0")
      << "a repeated key keeps its first position";
  EXPECT_EQ(r->value["k0"]["deep"][1]["x"], 2) << "and its last value";
  EXPECT_EQ(r->value["k2500"], 2499);
  EXPECT_EQ(r->duplicate_keys.pointers(), std::vector<std::string>{"/k0"});
}

TEST(StrictJson, ReportsRepeatedKeysByPointerAndKeepsTheLastValue) {
  auto r = parse_json_strict(R"({"a":1,"b":{"c":1,"c":2,"x/y":0,"x/y":1},"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value["a"], 3);
  EXPECT_EQ(r->value["b"]["c"], 2);
  EXPECT_EQ(r->value.begin().key(), "a") << "first position kept";
  EXPECT_EQ(r->duplicate_keys.pointers(), (std::vector<std::string>{"/b/c", "/b/x~1y", "/a"}));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":1})", {.reject_duplicate_keys = true}).ok());
}

TEST(StrictJson, BoundsNestingDepth) {
  std::string deep(100000, '[');
  auto r = parse_json_strict(deep);
  ASSERT_FALSE(r.ok());
  // The brackets are never closed, so the text is invalid anyway; the message shows that the depth
  // bound stopped it and not the end of the input.
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
  // Only containers count as levels: three arrays around a number are depth 3.
  EXPECT_TRUE(parse_json_strict("[[[1]]]", {.max_depth = 3}).ok());
  EXPECT_FALSE(parse_json_strict("[[[[1]]]]", {.max_depth = 3}).ok());
}

TEST(StrictJson, ErrorTextsNeverQuoteTheInput) {
  // The stray x stands right after the secret, where a message quoting the text last read would
  // give it away.
  auto r = parse_json_strict(R"({"accessToken": "secret-token-value" x})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().find("secret"), std::string::npos) << r.error().chain();
}

TEST(StrictJson, IntegerWidths) {
  auto v = [](const char* t) { return parse_json_strict(t)->value; };
  EXPECT_EQ(json_integer<std::uint8_t>(v("255")), 255);
  EXPECT_FALSE(json_integer<std::uint8_t>(v("256")));
  EXPECT_FALSE(json_integer<std::uint8_t>(v("-1")));
  // A number written with a fraction or exponent is no integer here, even when its value is whole,
  // as in 1.0 and 1e2.
  EXPECT_FALSE(json_integer<std::uint8_t>(v("1.0")));
  EXPECT_FALSE(json_integer<std::uint8_t>(v("1e2")));
  EXPECT_EQ(json_integer<std::int32_t>(v("-2147483648")), INT32_MIN);
  EXPECT_FALSE(json_integer<std::int32_t>(v("2147483648")));
  // The largest 64-bit value has to stay an integer throughout, since a double cannot hold it
  // exactly.
  EXPECT_EQ(json_integer<std::uint64_t>(v("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(json_integer<std::int64_t>(v("\"1\"")));
}

}  // namespace
}  // namespace quillor

namespace quillor {
namespace {

TEST(JsonWriter, TextThatIsNotUtf8IsWrittenWithReplacementsInsteadOfThrowing) {
  const OrderedJson record = {{"name",
                               "a\xFF"
                               "b"},
                              {"list", {"ok", "\xC3"}}};
  std::string text;
  ASSERT_NO_THROW(text = dump_json(record));
  EXPECT_EQ(text,
            "{\"name\":\"a\xEF\xBF\xBD"
            "b\",\"list\":[\"ok\",\"\xEF\xBF\xBD\"]}");
  EXPECT_NO_THROW(text = dump_json(Json("\x80")));
  EXPECT_EQ(text, "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quillor
