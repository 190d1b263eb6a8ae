#include "platform/rawinput/x_key_map.hpp"

#include <array>
#include <utility>

namespace quillor::platform {

namespace {

// X key code -> stored key code, by key position (US layout names in the comments).
constexpr std::pair<std::uint16_t, std::uint16_t> kKeys[] = {
    {9, 53},     // Escape
    {10, 18},    // 1
    {11, 19},    // 2
    {12, 20},    // 3
    {13, 21},    // 4
    {14, 23},    // 5
    {15, 22},    // 6
    {16, 26},    // 7
    {17, 28},    // 8
    {18, 25},    // 9
    {19, 29},    // 0
    {20, 27},    // minus
    {21, 24},    // equal
    {22, 51},    // BackSpace
    {23, 48},    // Tab
    {24, 12},    // Q
    {25, 13},    // W
    {26, 14},    // E
    {27, 15},    // R
    {28, 17},    // T
    {29, 16},    // Y
    {30, 32},    // U
    {31, 34},    // I
    {32, 31},    // O
    {33, 35},    // P
    {34, 33},    // bracketleft
    {35, 30},    // bracketright
    {36, 36},    // Return
    {37, 59},    // Control_L
    {38, 0},     // A
    {39, 1},     // S
    {40, 2},     // D
    {41, 3},     // F
    {42, 5},     // G
    {43, 4},     // H
    {44, 38},    // J
    {45, 40},    // K
    {46, 37},    // L
    {47, 41},    // semicolon
    {48, 39},    // apostrophe
    {49, 50},    // grave
    {50, 56},    // Shift_L
    {51, 42},    // backslash
    {52, 6},     // Z
    {53, 7},     // X
    {54, 8},     // C
    {55, 9},     // V
    {56, 11},    // B
    {57, 45},    // N
    {58, 46},    // M
    {59, 43},    // comma
    {60, 47},    // period
    {61, 44},    // slash
    {62, 60},    // Shift_R
    {63, 67},    // KP_Multiply
    {64, 58},    // Alt_L
    {65, 49},    // space
    {66, 57},    // Caps_Lock
    {67, 122},   // F1
    {68, 120},   // F2
    {69, 99},    // F3
    {70, 118},   // F4
    {71, 96},    // F5
    {72, 97},    // F6
    {73, 98},    // F7
    {74, 100},   // F8
    {75, 101},   // F9
    {76, 109},   // F10
    {77, 71},    // Num_Lock, in the place of the keypad's Clear key
    {78, 107},   // Scroll_Lock, where extended keyboards have F14
    {79, 89},    // KP_7
    {80, 91},    // KP_8
    {81, 92},    // KP_9
    {82, 78},    // KP_Subtract
    {83, 86},    // KP_4
    {84, 87},    // KP_5
    {85, 88},    // KP_6
    {86, 69},    // KP_Add
    {87, 83},    // KP_1
    {88, 84},    // KP_2
    {89, 85},    // KP_3
    {90, 82},    // KP_0
    {91, 65},    // KP_Decimal
    {94, 10},    // the extra key beside left Shift on ISO keyboards
    {95, 103},   // F11
    {96, 111},   // F12
    {104, 76},   // KP_Enter
    {105, 62},   // Control_R
    {106, 75},   // KP_Divide
    {107, 105},  // Print, where extended keyboards have F13
    {108, 61},   // Alt_R (AltGr)
    {110, 115},  // Home
    {111, 126},  // Up
    {112, 116},  // Prior
    {113, 123},  // Left
    {114, 124},  // Right
    {115, 119},  // End
    {116, 125},  // Down
    {117, 121},  // Next
    {118, 114},  // Insert
    {119, 117},  // Delete
    {121, 74},   // XF86AudioMute
    {122, 73},   // XF86AudioLowerVolume
    {123, 72},   // XF86AudioRaiseVolume
    {125, 81},   // KP_Equal
    {127, 113},  // Pause, where extended keyboards have F15
    {133, 55},   // Super_L
    {134, 54},   // Super_R
    {191, 105},  // F13
    {192, 107},  // F14
    {193, 113},  // F15
    {194, 106},  // F16
    {195, 64},   // F17
    {196, 79},   // F18
    {197, 80},   // F19
    {198, 90},   // F20
};

constexpr std::uint16_t kNone = 0xFFFF;

constexpr std::array<std::uint16_t, 256> make_forward() {
  std::array<std::uint16_t, 256> table{};
  for (auto& t : table) t = kNone;
  for (const auto& [x, code] : kKeys) table[x] = code;
  return table;
}

constexpr auto kForward = make_forward();

}  // namespace

std::optional<std::uint16_t> key_code_from_x(unsigned x_keycode) {
  if (x_keycode >= kForward.size() || kForward[x_keycode] == kNone) return std::nullopt;
  return kForward[x_keycode];
}

std::optional<unsigned> x_keycode_for(std::uint16_t key_code) {
  for (const auto& [x, code] : kKeys) {
    if (code == key_code) return x;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> button_from_x(unsigned x_button) {
  switch (x_button) {
    case 1:
      return 0;
    case 3:
      return 1;
    case 2:
      return 2;
    case 4:
    case 5:
    case 6:
    case 7:
      return std::nullopt;
    default:
      break;
  }
  if (x_button >= 8 && x_button <= 255) return static_cast<std::uint16_t>(x_button - 5);
  return std::nullopt;
}

std::optional<unsigned> x_button_for(std::uint16_t button) {
  switch (button) {
    case 0:
      return 1u;
    case 1:
      return 3u;
    case 2:
      return 2u;
    default:
      break;
  }
  if (button >= 3 && button <= 250) return button + 5u;
  return std::nullopt;
}

}  // namespace quillor::platform
