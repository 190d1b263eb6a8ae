// libFuzzer entry: any bytes as a note text, and split in two as a section's heading and
// content. The conversion must never crash, never leave a placeholder and never begin or end
// with a line break; a cleaned section is never blank and its heading is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "journal/plain_text.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

void check_plain(const std::string& out) {
  check(out.find("\xEE\x80\x80") == std::string::npos);  // U+E000
  check(out.find("\xEE\x80\x81") == std::string::npos);  // U+E001
  check(out.empty() || (out.front() != '\n' && out.back() != '\n'));
  check(out.find("\n\n\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_plain(quillor::journal::to_plain_text(text));

  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  if (auto section = quillor::journal::clean_section(text.substr(0, cut), text.substr(cut))) {
    check(!section->heading.empty() && !section->content.empty());
    check(section->heading.find('\n') == std::string::npos);
    check_plain(section->content);
  }
  return 0;
}
