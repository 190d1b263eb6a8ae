/*
 * Walks the text scalar by scalar and appends each one as itself or as an escape, so the result
 * has no raw line break; quoted_for_log wraps that result in quotation marks.
 */
#include "journal/log_text.hpp"

#include <fmt/format.h>

#include "runtime/unicode.hpp"

namespace quillor::journal {

std::string escaped_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : to_scalars(text)) {
    switch (c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        // Doubling keeps a typed backslash and n, logged as \\n, apart from a real line break,
        // logged as \n.
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += from_scalars(std::u32string_view(&c, 1));
        }
    }
  }
  return out;
}

std::string quoted_for_log(std::string_view text) {
  return "\"" + escaped_for_log(text) + "\"";
}

}  // namespace quillor::journal
