/*
 * Checks percent decoding and the text helpers that know only ASCII. Both work on bytes: what they
 * do not recognise, be it a broken escape or a UTF-8 sequence, passes through unchanged instead of
 * causing an error.
 */
#include <gtest/gtest.h>

#include "runtime/ascii.hpp"
#include "runtime/percent_decode.hpp"

namespace quillor {
namespace {

TEST(PercentDecode, DecodesEscapesAndKeepsMalformedOnesAsWritten) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"plain", "get_settings", "get_settings"},
      {"both cases", "%2f%2F%41", "//A"},
      {"escape at the very end", "a%41", "aA"},
      {"one digit at the end", "a%4", "a%4"},
      {"percent alone at the end", "a%", "a%"},
      {"not hex", "%zz%G0", "%zz%G0"},
      {"percent of a percent", "%2541", "%41"},
      {"bytes that are not UTF-8 stay bytes", "%FF%00x", "\xFF\0x"s},
  };
  // Decoding is a single pass, so "%2541" becomes "%41" and is not decoded again to "A".
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(percent_decode(row.in), row.out);
  }
}

TEST(Ascii, OnlyAsciiLettersChangeCase) {
  EXPECT_EQ(ascii_lowered("Right_CTRL+\xC3\x85"), "right_ctrl+\xC3\x85") << "UTF-8 bytes untouched";
  EXPECT_TRUE(ascii_iequal("QUILLOR-Dictate", "quillor-dictate"));
  EXPECT_FALSE(ascii_iequal("abc", "abcd"));
  EXPECT_TRUE(ascii_istarts_with("<!DOCTYPE html>", "<!doctype"));
  // A text shorter than the prefix must give false, not be compared past its end.
  EXPECT_FALSE(ascii_istarts_with("<!", "<!doctype"));
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // The mark for "no digit" is -1 because 0 is the value of a real digit.
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value('9'), 9);
}

}  // namespace
}  // namespace quillor
