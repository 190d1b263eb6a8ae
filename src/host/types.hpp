#pragma once
// Plain value types of the window shell. Logical units are device-independent (GTK's own
// coordinates); physical units are device pixels (logical times the scale factor).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillor::host {

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// RGBA pixels, four bytes each, rows from the top.
struct IconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace quillor::host
