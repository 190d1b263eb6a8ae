#pragma once

#include <string>
#include <string_view>

#include "runtime/ascii.hpp"

namespace quillor {

// "%XX" (either case) becomes its byte; a "%" without two hex digits after it stays as written.
// The result is bytes: a caller that needs text checks or replaces invalid UTF-8 itself.
inline std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_digit_value(in[i + 1]);
      const int lo = hex_digit_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

}  // namespace quillor
