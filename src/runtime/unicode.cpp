#include "runtime/unicode.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <iterator>
#include <vector>

namespace quillor {

std::u32string to_scalars(std::string_view text) {
  std::u32string out;
  // Each scalar takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string from_scalars(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) {
    uint8_t buf[4];
    int32_t n = 0;
    UBool error = false;
    U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
    // Surrogates and values past U+10FFFF have no UTF-8 form; 0xD800, for one, comes out as the
    // three bytes of U+FFFD.
    if (error) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string replace_invalid_utf8(std::string_view text) {
  // Well-formed text is copied as it is; only damaged text pays for the round trip through
  // scalars.
  if (is_valid_utf8(text)) return std::string(text);
  return from_scalars(to_scalars(text));
}

std::string latin1_to_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Latin-1 bytes equal their code points, so two bytes suffice: 0xE9 gives 0xC0 | 3 = 0xC3,
      // then 0x80 | 0x29 = 0xA9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string escape_control(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  auto hex_byte = [&](uint8_t b) {
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  };
  while (i < length) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      for (int32_t k = start; k < i; ++k) hex_byte(s[k]);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 ||
               is_bidi_control(static_cast<char32_t>(c))) {
      if (c < 0x100) {
        hex_byte(static_cast<uint8_t>(c));
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
      }
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Narrows the range [begin, end) from both sides, a whole scalar at a time, so a multi-byte space
// is removed entirely. An ill-formed sequence counts as content and stops the trimming.
std::string trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at begin keeps the two scans from crossing; text of only white space has already
  // ended with begin == length.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return std::string(
      text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// Goes through UTF-16, where ICU does its case mapping. Each of the three steps runs twice, first
// without a buffer to learn the length, then to write. Ill-formed input becomes U+FFFD on the way.
std::string to_lower_full(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &u16_len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  // The measuring call reports a buffer overflow as its status, and ICU functions return at once
  // when given a failed status, so it is reset before the next call.
  status = U_ZERO_ERROR;
  std::vector<UChar> u16(static_cast<std::size_t>(u16_len) + 1);
  u_strFromUTF8WithSub(u16.data(), u16_len + 1, &u16_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // The root locale ("") applies the language-independent full mapping, final sigma included.
  status = U_ZERO_ERROR;
  // Measured afresh because lower-casing can change the length.
  int32_t lower_len = u_strToLower(nullptr, 0, u16.data(), u16_len, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<std::size_t>(lower_len) + 1);
  u_strToLower(lower.data(), lower_len + 1, u16.data(), u16_len, "", &status);
  status = U_ZERO_ERROR;
  int32_t out_len = 0;
  u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
  status = U_ZERO_ERROR;
  // No spare element for a terminator is needed, as std::string keeps its own.
  std::string out(static_cast<std::size_t>(out_len), '\0');
  u_strToUTF8(out.data(), out_len, &out_len, lower.data(), lower_len, &status);
  return out;
}

std::size_t scalar_count(std::string_view text) {
  return to_scalars(text).size();
}

// Cuts only at scalar boundaries: for "héllo" and n = 2 the index goes 0, 1, 3, and the first
// three bytes are returned. Ill-formed sequences count as one and stay as they were.
std::string take_scalars(std::string_view text, std::size_t n) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  std::size_t count = 0;
  while (i < length && count < n) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    ++count;
  }
  return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

}  // namespace quillor
