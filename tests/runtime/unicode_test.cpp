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
  EXPECT_EQ(to_lower_full("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(to_lower_full("İ"), "i\u0307") << "full mapping, not simple";
}

TEST(Unicode, WellFormedUtf8) {
  EXPECT_TRUE(is_valid_utf8("Bedömning 👍"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));              // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // a surrogate
}

TEST(Unicode, CountsAndCutsScalarValues) {
  EXPECT_EQ(scalar_count("Hej då 👍"), 8u);
  EXPECT_EQ(take_scalars("då👍x", 3), "då👍");
  EXPECT_EQ(from_scalars(to_scalars("Ärende 👍")), "Ärende 👍");
}

}  // namespace
}  // namespace quillor
