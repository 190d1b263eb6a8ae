#include "journal/plain_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillor::journal {
namespace {

// One line of a megabyte of stacked marks or open brackets. Work per mark over the rest of the
// line would take minutes at this size and run past the test's time limit; the results are the
// rules' own.
TEST(PlainText, MegabyteLinesOfStackedMarksAndOpenBrackets) {
  const auto line_of = [](std::string_view unit, std::string_view tail) {
    std::string text;
    while (text.size() < (1u << 20)) text += unit;
    return text + std::string(tail);
  };
  struct Row {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string open_brackets = line_of("[", "x");
  const std::string empty_links = line_of("[](", "x");
  const std::string links = line_of("[a](b) ", "");
  const Row rows[] = {
      {"quotes", line_of(">", "x"), "x"},
      {"list marks", line_of("- ", "x"), "x"},
      {"headings", line_of("# ", "x"), "x"},
      {"every mark in turn", line_of("> - * + [x] # ", "x"), "x"},
      {"open brackets", open_brackets, open_brackets},
      {"links without a closing parenthesis", empty_links, empty_links},
      {"closed links", links, line_of("a ", "").substr(0, links.size() / 7 * 2 - 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = to_plain_text(row.text);
    EXPECT_EQ(out.size(), row.expected.size());
    EXPECT_TRUE(out == row.expected);
  }
}

// The order of steps shows in the escapes: "\# inte rubrik" keeps its hash because headings are
// stripped while the backslash still stands, but "\[a](b)" gives "a" because links are sought
// after the backslash has gone. An escaped star or underscore must outlive the removal of inline
// marks, so it travels as U+E000 or U+E001; input that already holds those characters therefore
// comes out with "*" and "_".
TEST(PlainText, ConvertsMarkupLineByLine) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // A rule line disappears whole, so "Text\n---\nMer" gives two lines, whereas a line emptied by
  // removed marks stays as a blank one: "a\n**\nb" gives "a", a blank line, "b". Trimming comes
  // before inline marks go, so "Text **" ends in a space, and "- [ ] " loses the space that its
  // task box needs.
  const Row rows[] = {
      {"heading, CRLF, bold, br, single underscores",
       "## Anamnes\r\nPatienten **mår bra**.<br>Inga _nya_ besvär.",
       "Anamnes\nPatienten mår bra.\nInga nya besvär."},
      {"stacked quote, list and task marks", "> - [x] Klar uppgift", "Klar uppgift"},
      {"bullet, plus and star lists", "• punkt\n+ plus\n* stjärna", "punkt\nplus\nstjärna"},
      {"stacked list marks", "- * punkt", "punkt"},
      {"heading inside a quote", "> # Rubrik", "Rubrik"},
      {"nested quotes", "> > citat", "citat"},
      {"quote without a space", ">citat", "citat"},
      {"hash tag survives", "#hashtag kvar", "#hashtag kvar"},
      {"lone hash", "#", ""},
      {"hash run alone", "###", ""},
      {"hash then tab survives", "#\tText", "#\tText"},
      {"dash rule leaves no blank line", "Text\n---\nMer", "Text\nMer"},
      {"star rule before a blank line", "ett\n***\n\ntvå", "ett\n\ntvå"},
      {"spaced rules", "a\n- - -\n* * *\n___\nb", "a\nb"},
      {"not rules (the glued star still goes)", "--\n-*-\n--- text", "--\n--\n--- text"},
      {"blank runs fold, trailing blanks go", "a\n\n\n\nb\n\n", "a\n\nb"},
      {"leading blanks go", "\n\nText", "Text"},
      {"escapes protect marks", "\\*inte fet\\* och snake_case och __bort__",
       "*inte fet* och snake_case och bort"},
      {"escaped hash is no heading", "\\# inte rubrik", "# inte rubrik"},
      {"unknown escape stays", "C:\\mapp\\fil", "C:\\mapp\\fil"},
      {"backslash at the end stays", "slut\\", "slut\\"},
      {"link and bracket text", "[länktext](adress) och [inte länk]", "länktext och [inte länk]"},
      {"escaped bracket still opens a link", "\\[a](b)", "a"},
      {"bracket then space is no link", "[a] (b)", "[a] (b)"},
      {"link without a closing parenthesis", "[a](b", "[a](b"},
      {"picture mark", "![alt](bild.png)", "!alt"},
      {"empty link text", "x [](y) z", "x  z"},
      {"link text is written exactly", "[**a**_b_](u) c", "**a**_b_ c"},
      {"lone and glued stars", "5 * 3 och 5*3", "5 * 3 och 53"},
      {"code span", "`kod`", "kod"},
      {"escaped backticks are dropped too", "\\`kod\\`", "kod"},
      {"underscore between letters and digits", "snake_case väg_1 Å_ö", "snake_case väg_1 Å_ö"},
      {"underscores at word edges", "_kursiv_ a__b ___", "kursiv ab "},
      {"nbsp and other entities", "&nbsp;&nbsp;Indrag &amp; mer", "Indrag &amp; mer"},
      {"other tags pass", "<p>stycke</p>", "<p>stycke</p>"},
      {"br forms, case-sensitive", "a<br />b<BR>c<br/>d", "a\nb<BR>c\nd"},
      {"numbered list mark passes", "1. numrerad", "1. numrerad"},
      {"task box needs its trailing space", "- [ ] ", "[ ]"},
      {"task box keeps the space after it", "[X]  två", " två"},
      {"lone carriage return is only white space", "a\rb\r", "a\rb"},
      {"mark-only lines become blank lines", "a\n**\nb\n`\nc\n[](x)\nd", "a\n\nb\n\nc\n\nd"},
      {"trailing space after a removed mark stays", "Text **", "Text "},
      {"private-use placeholders in the input", "a\uE000b \uE001c", "a*b _c"},
      {"empty text", "", ""},
      {"markup only", "---\n\n**\n", ""},
      {"escapes resolve after line marks", "- \\- punkt", "- punkt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(to_plain_text(row.input), row.expected);
  }
}

// Alphabetic and numeric reach wider than letters and decimal digits: U+0345 is a combining mark
// and U+00B2 is no decimal digit, yet both count. A check by ASCII ranges would fail these rows.
TEST(PlainText, AlphanumericIsAlphabeticOrNumeric) {
  struct Row {
    const char* name;
    char32_t c;
    bool expected;
  };
  const Row rows[] = {
      {"latin letter", U'a', true},
      {"swedish capital", U'Ä', true},
      {"digit", U'7', true},
      {"roman numeral (Nl)", U'\u2163', true},
      {"superscript two (No)", U'\u00B2', true},
      {"combining mark that is Alphabetic", U'\u0345', true},
      {"space", U' ', false},
      {"hyphen", U'-', false},
      {"underscore", U'_', false},
      {"private use", U'\uE000', false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_alphanumeric(row.c), row.expected);
  }
  // A superscript digit (No) counts as a neighbour of "_", not only letters and Nd digits.
  EXPECT_EQ(to_plain_text("\u2163_\u00B2"), "\u2163_\u00B2");
}

// Trailing colons go once, and a trim follows: "Plan::" gives "Plan", but "Plan: :" loses its last
// colon, then the space, and keeps the first colon. A line break in a heading becomes a space,
// while content keeps its lines.
TEST(PlainText, CleanSectionDropsEmptyHeadingsAndContents) {
  struct Row {
    const char* name;
    std::string heading;
    std::string content;
    std::optional<NoteSection> expected;
  };
  const Row rows[] = {
      {"heading marks and colon", "## Bedömning:", "  Text  ", NoteSection{"Bedömning", "Text"}},
      {"repeated colons", "Plan::", "x", NoteSection{"Plan", "x"}},
      {"colon before a space stays", "Plan: :", "x", NoteSection{"Plan:", "x"}},
      {"two-line heading", "Rubrik\nrad två", "x", NoteSection{"Rubrik rad två", "x"}},
      {"content keeps its lines", "Status", "- a\n\n\n- b", NoteSection{"Status", "a\n\nb"}},
      {"blank content", "Rubrik", "   ", std::nullopt},
      {"mark-only heading", "**", "x", std::nullopt},
      {"colon-only heading", " : ", "x", std::nullopt},
      {"empty pair", "", "", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clean_section(row.heading, row.content), row.expected);
  }
}

TEST(PlainText, RestoreEscapedMarkerReplacesEveryPlaceholder) {
  std::u32string line = U"\uE000a\uE000\uE001b";
  restore_escaped_markers(line);
  EXPECT_EQ(line, U"*a*_b");
}

}  // namespace
}  // namespace quillor::journal
