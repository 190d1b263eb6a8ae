#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillor {

// Unicode helpers on UTF-8 text. Invalid sequences count as one replacement scalar each.

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD: what text from outside becomes before
// it reaches a JSON writer or a refusal text.
std::string replace_invalid_utf8(std::string_view text);
// ISO 8859-1 bytes (X's STRING properties) as UTF-8.
std::string latin1_to_utf8(std::string_view text);
// Text from outside for a log line or a message: control characters, line separators,
// bidirectional embeddings, overrides and isolates, and bytes that are not UTF-8 as escapes
// ("\n", "\x1b", "\u202e"), so it can neither break a line, reorder what a reader sees of it nor
// carry invalid bytes.
std::string escape_control(std::string_view text);
// U+202A..U+202E and U+2066..U+2069: they turn the text that follows them around on screen.
bool is_bidi_control(char32_t c);
// True for the characters with the White_Space property.
bool is_white_space(char32_t c);
// Removes White_Space characters at both ends.
std::string trim_white_space(std::string_view text);
// True when the text is empty or only White_Space.
bool is_blank(std::string_view text);
// Full Unicode lower-casing (language-independent), the final-sigma rule included.
std::string to_lower_full(std::string_view text);
// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);
// The UTF-8 text as scalar values, and back.
std::u32string to_scalars(std::string_view text);
std::string from_scalars(std::u32string_view scalars);
// The first `n` scalar values of the text (all of it when shorter).
std::string take_scalars(std::string_view text, std::size_t n);

}  // namespace quillor
