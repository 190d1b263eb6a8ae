#include <gtest/gtest.h>

#include "runtime/unicode.hpp"

namespace quillor {
namespace {

TEST(Unicode, TrimsEveryWhiteSpaceCharacterOnly) {
  EXPECT_EQ(trim_white_space("\u3000\u00A0 Plan\u2029\t"), "Plan");
  EXPECT_EQ(trim_white_space("\u0085x y\u202F"), "x y");
  EXPECT_EQ(trim_white_space("\u200Bzero\u200B"), "\u200Bzero\u200B") << "ZWSP is not White_Space";
  EXPECT_TRUE(is_blank(" \u2000\u200A\r\n"));
  EXPECT_FALSE(is_blank("å"));
}

TEST(Unicode, FullLowerCaseWithFinalSigma) {
  EXPECT_EQ(to_lower_full("BEDÖMNING"), "bedömning");
  // A letter-by-letter mapping would end in σ; the word-final rule gives ς.
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_lower_full("İ"), "i\u0307") << "full mapping, not simple";
}

TEST(Unicode, WellFormedUtf8) {
  EXPECT_TRUE(is_valid_utf8("Bedömning 👍"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
}

TEST(Unicode, CountsAndCutsScalarValues) {
  // The text is 12 bytes long, since å takes two and the emoji four, yet it counts as 8.
  EXPECT_EQ(scalar_count("Hej då 👍"), 8u);
  EXPECT_EQ(take_scalars("då👍x", 3), "då👍");
  EXPECT_EQ(from_scalars(to_scalars("Ärende 👍")), "Ärende 👍");
}

}  // namespace
}  // namespace quillor

namespace quillor {
namespace {

// Text from outside on its way into JSON, refusal texts and log lines.
TEST(OutsideText, InvalidBytesAreReplacedOrEscapedAndControlsCannotBreakALine) {
  struct Row {
    const char* name;
    std::string text;
    std::string replaced;
    std::string escaped;
  };
  const std::vector<Row> rows = {
      {"valid text stays", "get_settings å", "get_settings å", "get_settings å"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz", "a\\x80z"},
      {"truncated sequence at the end", "get\xC3", "get\xEF\xBF\xBD", "get\\xc3"},
      {"overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\xc0\\xaf"},
      {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD",
       "\\xed\\xa0\\x80"},
      {"forged log line", "x\nERROR forged\r", "x\nERROR forged\r", "x\\nERROR forged\\r"},
      {"NUL, escape and backslash", std::string("a\0\x1b\\", 4), std::string("a\0\x1b\\", 4),
       "a\\x00\\x1b\\\\"},
      {"line separator", "a\u2028b", "a\u2028b", "a\\u2028b"},
      {"bidirectional override", "x\u202egnp.exe\u2069", "x\u202egnp.exe\u2069",
       "x\\u202egnp.exe\\u2069"},
      {"neighbours of the bidirectional controls stay", "\u2029\u2065\u206a\u200f",
       "\u2029\u2065\u206a\u200f", "\\u2029\u2065\u206a\u200f"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(replace_invalid_utf8(row.text), row.replaced);
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(row.text)));
    EXPECT_EQ(escape_control(row.text), row.escaped);
    EXPECT_TRUE(is_valid_utf8(escape_control(row.text)));
  }
}

TEST(OutsideText, Latin1PropertiesBecomeUtf8) {
  // A Latin-1 byte is its own code point: \xE5 is U+00E5, which UTF-8 writes as C3 A5.
  EXPECT_EQ(latin1_to_utf8("Journal\xE5\xE4\xF6"), "Journalåäö");
  EXPECT_EQ(latin1_to_utf8("plain"), "plain");
  EXPECT_TRUE(is_valid_utf8(latin1_to_utf8("\xFF\x80\xC3")));
}

}  // namespace
}  // namespace quillor
