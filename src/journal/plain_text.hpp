#pragma once
// Plain text of a note's headings and texts for a journal field: a fixed, line-based rule set
// (not a markdown parser) that removes list, quote, heading and task marks, drops emphasis and
// code marks, reduces links to their text and folds blank lines. Everything it does not know
// passes through as text. Pure functions, safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillor::journal {

// Stand-ins for an escaped "*" and "_" while one line is converted; never in a result.
inline constexpr char32_t kEscapedStar = U'\uE000';
inline constexpr char32_t kEscapedUnderscore = U'\uE001';

std::string to_plain_text(std::string_view text);

// Every stand-in in `line` back to the mark it stands for, in place and in one pass: a line may
// be megabytes long.
void restore_escaped_markers(std::u32string& line);

struct NoteSection {
  std::string heading;
  std::string content;
  friend bool operator==(const NoteSection&, const NoteSection&) = default;
};

// The cleaned heading (one line, without trailing colons) and content; none when either ends up
// empty, and the section is then dropped.
std::optional<NoteSection> clean_section(std::string_view heading, std::string_view content);

// Unicode Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

}  // namespace quillor::journal
