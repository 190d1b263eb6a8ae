#pragma once
// Outside text (an EHR id from a page, a key of a configuration file) made safe for one log
// line: quotation marks, backslashes and every control or line-separating character escaped,
// so it can neither break a line nor forge one.

#include <string>
#include <string_view>

namespace quillor::journal {

// The text with its quotation marks, backslashes, C0 and C1 controls, DEL, U+2028 and U+2029
// escaped ("\n", "\u{1b}").
std::string escaped_for_log(std::string_view text);
// The same in quotation marks, as one token of a log line.
std::string quoted_for_log(std::string_view text);

}  // namespace quillor::journal
