#include "journal/plain_text.hpp"

#include <unicode/uchar.h>

#include <array>
#include <vector>

#include "runtime/unicode.hpp"

namespace quillor::journal {
namespace {

using Line = std::u32string;

constexpr std::u32string_view kEscapable = U"\\`*_{}[]()#+-.!>|~";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  auto hit = text.find(from);
  if (hit == std::string::npos) return;  // no copy of a text that has nothing to replace
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (; hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

bool is_ws(char32_t c) {
  return is_white_space(c);
}

std::u32string_view trimmed(std::u32string_view line) {
  std::size_t begin = 0, end = line.size();
  while (begin < end && is_ws(line[begin])) ++begin;
  while (end > begin && is_ws(line[end - 1])) --end;
  return line.substr(begin, end - begin);
}

bool is_blank_line(std::u32string_view line) {
  for (char32_t c : line)
    if (!is_ws(c)) return false;
  return true;
}

bool starts_with(std::u32string_view line, std::u32string_view prefix) {
  // substr cuts the length at the end of the line, so a line shorter than the prefix compares
  // unequal instead of reading past its end.
  return line.substr(0, prefix.size()) == prefix;
}

// "---", "***", "___" and spaced forms such as "- - -".
bool is_rule(std::u32string_view line) {
  char32_t mark = 0;
  std::size_t count = 0;
  for (char32_t c : line) {
    if (is_ws(c)) continue;
    if (count == 0 && c != U'-' && c != U'*' && c != U'_') return false;
    if (count > 0 && c != mark) return false;
    mark = c;
    ++count;
  }
  return count >= 3;
}

// The heading, quote, list and task-box rules, pass after pass until a pass changes nothing.
// Every rule only removes a prefix, so the line is a view whose start moves forward; a pass that
// changes nothing costs constant time, which keeps a line of thousands of stacked marks linear.
std::u32string_view strip_marks(std::u32string_view line) {
  const auto start_trim = [](std::u32string_view v) {
    std::size_t i = 0;
    while (i < v.size() && is_ws(v[i])) ++i;
    return v.substr(i);
  };
  for (;;) {
    const std::u32string_view before = line;
    if (!line.empty() && line[0] == U'#') {
      const auto run = line.find_first_not_of(U'#');
      if (run == std::u32string_view::npos)
        line = {};
      else if (line[run] == U' ')
        line = start_trim(line.substr(run));
    }
    if (line.empty()) return line;
    if (line[0] == U'>') line = start_trim(line.substr(1));
    for (std::u32string_view mark : {U"- ", U"* ", U"+ ", U"\u2022 "}) {
      if (starts_with(line, mark)) line = start_trim(line.substr(mark.size()));
    }
    for (std::u32string_view box : {U"[ ] ", U"[x] ", U"[X] "}) {
      if (starts_with(line, box)) line.remove_prefix(box.size());
    }
    if (line.size() == before.size()) return line;
  }
}

Line resolve_escapes(std::u32string_view line) {
  Line out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char32_t c = line[i];
    // An escaped star or underscore becomes a placeholder, because drop_inline_marks would
    // otherwise treat it as emphasis. A backslash before any other character, or at the end of the
    // line, stays as text.
    if (c == U'\\' && i + 1 < line.size() && kEscapable.find(line[i + 1]) != Line::npos) {
      const char32_t escaped = line[++i];
      out.push_back(escaped == U'*'   ? kEscapedStar
                    : escaped == U'_' ? kEscapedUnderscore
                                      : escaped);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The first `wanted` at or after a position, for positions that never go back: each character
// is looked at once however many "[" search past it, so an unclosed "[" cannot make a line
// quadratic.
class ForwardFind {
 public:
  ForwardFind(std::u32string_view line, char32_t wanted) : line_(line), wanted_(wanted) {}
  std::size_t from(std::size_t pos) {
    // The last search started at or before `pos`, so its find still holds unless it lies behind.
    if (!searched_ || (found_ != std::u32string_view::npos && found_ < pos)) {
      found_ = line_.find(wanted_, pos);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::u32string_view line_;
  char32_t wanted_;
  bool searched_ = false;
  std::size_t found_ = std::u32string_view::npos;  // the first `wanted` the last search found
};

// Emphasis, code and link marks. Neighbours are read from `line`, not from the output.
Line drop_inline_marks(std::u32string_view line) {
  Line out;
  out.reserve(line.size());
  const std::size_t n = line.size();
  ForwardFind next_close{line, U']'};
  ForwardFind next_paren{line, U')'};
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = line[i];
    const bool has_prev = i > 0;
    const bool has_next = i + 1 < n;
    if (c == U'*') {
      const bool alone = (!has_prev || is_ws(line[i - 1])) && (!has_next || is_ws(line[i + 1]));
      if (alone) out.push_back(c);
      ++i;
    } else if (c == U'_') {
      if (has_next && line[i + 1] == U'_') {
        i += 2;
        continue;
      }
      if (has_prev && has_next && is_alphanumeric(line[i - 1]) && is_alphanumeric(line[i + 1]))
        out.push_back(c);
      ++i;
    } else if (c == U'`') {
      ++i;
    } else if (c == U'[') {
      const auto close = next_close.from(i + 1);
      if (close != std::u32string_view::npos && close + 1 < n && line[close + 1] == U'(') {
        const auto end = next_paren.from(close + 2);
        if (end != std::u32string_view::npos) {
          out.append(line.substr(i + 1, close - i - 1));
          i = end + 1;
          continue;
        }
      }
      out.push_back(c);
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void restore_escaped_markers(std::u32string& line) {
  for (auto& c : line) {
    if (c == kEscapedStar)
      c = U'*';
    else if (c == kEscapedUnderscore)
      c = U'_';
  }
}

std::string to_plain_text(std::string_view text) {
  std::string whole(text);
  replace_all(whole, "\r\n", "\n");
  replace_all(whole, "<br>", "\n");
  replace_all(whole, "<br/>", "\n");
  replace_all(whole, "<br />", "\n");
  replace_all(whole, "&nbsp;", " ");

  // Only one form of the whole text at a time: the bytes go once they are scalars, and the
  // scalars once they are lines.
  const std::size_t whole_size = whole.size();
  Line scalars = to_scalars(whole);
  std::string().swap(whole);
  std::vector<Line> output;
  std::size_t start = 0;
  for (;;) {
    const auto end = scalars.find(U'\n', start);
    std::u32string_view raw =
        std::u32string_view(scalars).substr(start, end == Line::npos ? Line::npos : end - start);
    if (!is_rule(raw)) {
      Line line = drop_inline_marks(resolve_escapes(strip_marks(trimmed(raw))));
      restore_escaped_markers(line);
      if (!is_blank_line(line)) {
        output.push_back(std::move(line));
      } else if (!output.empty() && !is_blank_line(output.back())) {
        output.emplace_back();
      }
    }
    if (end == Line::npos) break;
    start = end + 1;
  }
  Line().swap(scalars);
  while (!output.empty() && output.back().empty()) output.pop_back();

  std::string joined;
  joined.reserve(whole_size);
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += from_scalars(output[i]);
    Line().swap(output[i]);
  }
  return joined;
}

std::optional<NoteSection> clean_section(std::string_view heading, std::string_view content) {
  std::string title = to_plain_text(heading);
  // A line break in the heading would split it, so the breaks to_plain_text leaves become spaces.
  replace_all(title, "\n", " ");
  title = trim_white_space(title);
  while (!title.empty() && title.back() == ':') title.pop_back();
  // Removing the colon can expose white space: "Plan :" becomes "Plan " and then "Plan".
  title = trim_white_space(title);
  std::string body = trim_white_space(to_plain_text(content));
  if (title.empty() || body.empty()) return std::nullopt;
  return NoteSection{std::move(title), std::move(body)};
}

}  // namespace quillor::journal
