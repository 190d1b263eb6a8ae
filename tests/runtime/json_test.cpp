#include <gtest/gtest.h>

#include "runtime/json.hpp"

namespace quillor {
namespace {

TEST(StrictJson, RefusesWhatTheLaxParserAccepts) {
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"empty", ""},
      {"byte order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"two values", "{}{}"},
      {"leading form feed", "\f{}"},
      {"comment", "{/* */}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(parse_json_strict(row.text).ok());
  }
  EXPECT_TRUE(parse_json_strict(" \t\r\n{} \n").ok());
}

TEST(StrictJson, ReportsRepeatedKeysByPointerAndKeepsTheLastValue) {
  auto r = parse_json_strict(R"({"a":1,"b":{"c":1,"c":2,"x/y":0,"x/y":1},"a":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value["a"], 3);
  EXPECT_EQ(r->value["b"]["c"], 2);
  EXPECT_EQ(r->value.begin().key(), "a") << "first position kept";
  EXPECT_EQ(r->duplicate_keys, (std::vector<std::string>{"/b/c", "/b/x~1y", "/a"}));
  EXPECT_FALSE(parse_json_strict(R"({"a":1,"a":1})", {.reject_duplicate_keys = true}).ok());
}

TEST(StrictJson, BoundsNestingDepth) {
  std::string deep(100000, '[');
  auto r = parse_json_strict(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("nesting"), std::string::npos);
  EXPECT_TRUE(parse_json_strict("[[[1]]]", {.max_depth = 3}).ok());
  EXPECT_FALSE(parse_json_strict("[[[[1]]]]", {.max_depth = 3}).ok());
}

TEST(StrictJson, ErrorTextsNeverQuoteTheInput) {
  auto r = parse_json_strict(R"({"accessToken": "secret-token-value" x})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain().find("secret"), std::string::npos) << r.error().chain();
}

TEST(StrictJson, IntegerWidths) {
  auto v = [](const char* t) { return parse_json_strict(t)->value; };
  EXPECT_EQ(json_integer<std::uint8_t>(v("255")), 255);
  EXPECT_FALSE(json_integer<std::uint8_t>(v("256")));
  EXPECT_FALSE(json_integer<std::uint8_t>(v("-1")));
  EXPECT_FALSE(json_integer<std::uint8_t>(v("1.0")));
  EXPECT_FALSE(json_integer<std::uint8_t>(v("1e2")));
  EXPECT_EQ(json_integer<std::int32_t>(v("-2147483648")), INT32_MIN);
  EXPECT_FALSE(json_integer<std::int32_t>(v("2147483648")));
  EXPECT_EQ(json_integer<std::uint64_t>(v("18446744073709551615")), UINT64_MAX);
  EXPECT_FALSE(json_integer<std::int64_t>(v("\"1\"")));
}

}  // namespace
}  // namespace quillor

namespace quillor {
namespace {

TEST(JsonWriter, TextThatIsNotUtf8IsWrittenWithReplacementsInsteadOfThrowing) {
  const OrderedJson record = {{"name", "a\xFF" "b"}, {"list", {"ok", "\xC3"}}};
  std::string text;
  ASSERT_NO_THROW(text = dump_json(record));
  EXPECT_EQ(text, "{\"name\":\"a\xEF\xBF\xBD" "b\",\"list\":[\"ok\",\"\xEF\xBF\xBD\"]}");
  EXPECT_NO_THROW(text = dump_json(Json("\x80")));
  EXPECT_EQ(text, "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quillor
