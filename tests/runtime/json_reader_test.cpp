#include <gtest/gtest.h>

#include "runtime/json_reader.hpp"

namespace quillor {
namespace {

// A wording that shows every part of the fault, so each row can say exactly what was found.
Error plain(const JsonFault& f) {
  // Indexed by the numeric value of the fault's kind, so the order must follow the enum, and a
  // kind added there needs a word here.
  static constexpr const char* kKinds[] = {"missing", "repeated", "wrong_type", "out_of_range"};
  std::string text = std::string(kKinds[static_cast<int>(f.kind)]) + " " + f.pointer;
  if (!f.expected.empty()) text += " want " + std::string(f.expected);
  // Parts that are not set are left out, which is why a missing member reads just "missing /b".
  if (f.value != nullptr) text += " got " + json_type_name(*f.value);
  if (!f.range.empty()) text += " range " + std::string(f.range);
  return Error(text);
}

// Owns what its readers work on: they are given the address of the repeated keys, so a Doc has to
// outlive each reader made from it.
struct Doc {
  explicit Doc(std::string_view text) {
    auto p = parse_json_strict(text);
    EXPECT_TRUE(p.ok());
    value = std::move(p->value);
    repeated = RepeatedKeys(std::move(p->duplicate_keys));
  }
  JsonReader reader() const { return JsonReader(value, "", &repeated, plain); }
  OrderedJson value;
  RepeatedKeys repeated;
};

TEST(JsonReader, FaultsNameTheMemberByItsPointer) {
  struct Row {
    const char* name;
    const char* text;
    // Returns Result<void> so that getters of different types fit one table; the value is dropped
    // and only the error goes on.
    std::function<Result<void>(JsonReader&)> read;
    const char* fault;
  } rows[] = {
      {"missing", R"({"a":1})",
       [](JsonReader& r) {
         auto v = r.string("b");
         return v ? Ok() : Err(std::move(v).error());
       },
       "missing /b"},
      {"repeated even when optional", R"({"a":1,"a":2})",
       [](JsonReader& r) {
         auto v = r.member("a", Presence::optional);
         return v ? Ok() : Err(std::move(v).error());
       },
       "repeated /a"},
      {"wrong type", R"({"a":true})",
       [](JsonReader& r) {
         auto v = r.string("a");
         return v ? Ok() : Err(std::move(v).error());
       },
       "wrong_type /a want a string got a boolean"},
      {"integer too large", R"({"n":256})",
       [](JsonReader& r) {
         auto v = r.integer<std::uint8_t>("n");
         return v ? Ok() : Err(std::move(v).error());
       },
       "out_of_range /n want an integer got an integer range 0 to 255"},
      {"fraction for an integer", R"({"n":1.5})",
       [](JsonReader& r) {
         // A number that does not fit is out_of_range even when it is a fraction; wrong_type is
         // kept for values that are no number, such as the text "1" in the next row.
         auto v = r.integer<std::int8_t>("n");
         return v ? Ok() : Err(std::move(v).error());
       },
       "out_of_range /n want an integer got a floating point number range -128 to 127"},
      {"text for an integer", R"({"n":"1"})",
       [](JsonReader& r) {
         auto v = r.integer<std::uint32_t>("n");
         return v ? Ok() : Err(std::move(v).error());
       },
       "wrong_type /n want an integer got a string"},
      {"nested object keeps its pointer, escaped", R"({"a/b":{"c~d":{"x":1,"x":2}}})",
       [](JsonReader& r) {
         // In a pointer "/" is written ~1 and "~" is written ~0, so "a/b" becomes a~1b. Nested
         // readers must build the same form as the parser, or the repeated key would not be found.
         auto outer = r.object("a/b");
         if (!outer) return Result<void>(Err(std::move(outer).error()));
         auto inner = outer->object("c~d");
         if (!inner) return Result<void>(Err(std::move(inner).error()));
         auto v = inner->integer<int>("x");
         return v ? Ok() : Err(std::move(v).error());
       },
       "repeated /a~1b/c~0d/x"},
      {"object of the wrong type", R"({"o":[1]})",
       [](JsonReader& r) {
         auto v = r.object("o");
         return v ? Ok() : Err(std::move(v).error());
       },
       "wrong_type /o want an object got a sequence"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Doc doc(row.text);
    auto r = doc.reader();
    auto got = row.read(r);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), row.fault);
  }
}

TEST(JsonReader, OptionalMembersAndUnreadOnes) {
  Doc doc(R"({"b":true,"later":1,"s":"x"})");
  auto r = doc.reader();
  EXPECT_EQ(*r.value_or<bool>("b", false, "a boolean"), true);
  EXPECT_EQ(*r.value_or<bool>("absent", true, "a boolean"), true);
  EXPECT_EQ(*r.string("s"), "x");
  // "b" and "s" were read above, which leaves "later"; asking for it with member() is enough to
  // count as reading it.
  EXPECT_EQ(r.unread_member(), "later") << "the first member no getter asked for";
  ASSERT_TRUE(r.member("later").ok());
  EXPECT_EQ(r.unread_member(), std::nullopt);
}

TEST(JsonReader, RecordsReadTheSameByKeyOrByPosition) {
  const std::vector<std::string_view> fields = {"term", "weight"};
  for (const char* text : {R"({"weight":2.5,"other":0,"term":"x"})", R"(["x",2.5])"}) {
    SCOPED_TRACE(text);
    Doc doc(text);
    // The field list gives each name its position, so in the array form "term" is element 0 and
    // "weight" element 1, while an object may hold them in any order.
    JsonReader r(doc.value, "/data/0", &doc.repeated, plain, fields);
    EXPECT_EQ(*r.string("term"), "x");
    EXPECT_EQ(*r.number("weight"), 2.5);
    std::vector<std::string_view> present;
    for (const auto& [field, value] : r.present_fields()) present.push_back(field);
    EXPECT_EQ(present.size(), 2u) << "other members are not fields";
  }
  Doc shorter(R"(["x"])");
  JsonReader r(shorter.value, "/data/0", nullptr, plain, fields);
  EXPECT_EQ(*r.value_or<double>("weight", 1.0, "a number"), 1.0) << "a trailing position left out";
  // The fault names the field, not the array index, though the record was given by position.
  EXPECT_EQ(r.number("weight").error().message(), "missing /data/0/weight");
}

TEST(JsonReader, TypedValues) {
  Doc doc(R"([true, 1, -1, 1.5, "s", null])");
  const auto& v = doc.value;
  // Nothing is converted across types: 1 is no boolean, -1 no unsigned and 1.5 is not cut to 1.
  EXPECT_EQ(json_as<bool>(v[0]), true);
  EXPECT_EQ(json_as<bool>(v[1]), std::nullopt);
  EXPECT_EQ(json_as<double>(v[1]), 1.0) << "any number is a double";
  EXPECT_EQ(json_as<unsigned>(v[2]), std::nullopt);
  EXPECT_EQ(json_as<int>(v[2]), -1);
  EXPECT_EQ(json_as<int>(v[3]), std::nullopt);
  EXPECT_EQ(json_as<std::string>(v[4]), "s");
  EXPECT_EQ(json_as<std::string>(v[5]), std::nullopt);
}

TEST(JsonReader, PointerParents) {
  EXPECT_EQ(json_pointer_parent("/data/0/term"), "/data/0");
  EXPECT_EQ(json_pointer_parent("/x"), "");
  EXPECT_EQ(json_pointer_parent(""), "");
  const RepeatedKeys keys({"/a", "/b/c"});
  EXPECT_TRUE(keys.contains("/b/c"));
  EXPECT_FALSE(keys.contains("/b"));
  EXPECT_EQ(keys.pointers(), (std::vector<std::string>{"/a", "/b/c"}));
}

}  // namespace
}  // namespace quillor
