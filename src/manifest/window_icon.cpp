#include <array>

#include "manifest/app_context.hpp"

namespace quillor::manifest {
namespace {

constexpr int kSize = 32;
// Geometry in eighths of a pixel, so every test is exact integer arithmetic at compile time.
constexpr int kUnit = 8;
constexpr int kCorner = 7 * kUnit;  // corner radius of the square
constexpr int kArchX = 16 * kUnit;  // centre of the arch's crown
constexpr int kArchY = 15 * kUnit;
constexpr int kOuter = 9 * kUnit;   // outer radius of the crown
constexpr int kInner = 4 * kUnit;   // inner radius (the opening of the "n")
constexpr int kFeetY = 24 * kUnit;  // where the legs end in rounded feet
constexpr int kFootRadius = (kOuter - kInner) / 2;

constexpr long sq(long v) {
  return v * v;
}

constexpr bool in_square(int x, int y) {
  const int lo = kCorner, hi = kSize * kUnit - kCorner;
  const int cx = x < lo ? lo : (x > hi ? hi : x);
  const int cy = y < lo ? lo : (y > hi ? hi : y);
  return sq(x - cx) + sq(y - cy) <= sq(kCorner);
}

constexpr bool in_arch(int x, int y) {
  const long dx = x - kArchX;
  if (y <= kArchY) {
    const long d = sq(dx) + sq(y - kArchY);
    return d <= sq(kOuter) && d >= sq(kInner);
  }
  const long adx = dx < 0 ? -dx : dx;
  if (adx < kInner || adx > kOuter) return false;
  if (y <= kFeetY) return true;
  const long foot_x = kInner + kFootRadius;
  return sq(adx - foot_x) + sq(y - kFeetY) <= sq(kFootRadius);
}

constexpr std::array<std::uint8_t, kSize * kSize * 4> make_icon() {
  constexpr std::uint8_t kGreen[3] = {66, 80, 61};
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  for (int row = 0; row < kSize; ++row) {
    for (int col = 0; col < kSize; ++col) {
      int square = 0, arch = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          const int x = col * kUnit + 1 + 2 * sx;
          const int y = row * kUnit + 1 + 2 * sy;
          if (!in_square(x, y)) continue;
          ++square;
          if (in_arch(x, y)) ++arch;
        }
      }
      const auto at = static_cast<std::size_t>((row * kSize + col) * 4);
      // White over green by the arch's share of the covered samples; alpha by the square.
      for (int c = 0; c < 3; ++c) {
        const int mixed = square == 0 ? 0 : (kGreen[c] * (square - arch) + 255 * arch) / square;
        px[at + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(mixed);
      }
      px[at + 3] = static_cast<std::uint8_t>(square * 255 / 16);
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

}  // namespace

IconImage default_window_icon() {
  return IconImage{std::span<const std::uint8_t>(kIconPixels), kSize, kSize};
}

}  // namespace quillor::manifest
