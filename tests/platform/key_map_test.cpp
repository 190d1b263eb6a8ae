/*
 * Checks the translation between X11 key and button numbers and the numbering the program stores.
 * Fixed rows pin single keys, a sweep over keycodes 0 to 255 checks that the reverse lookup leads
 * back to the same code, and the button rows are tried in both directions where a stored number
 * exists.
 */
#include "platform/rawinput/x_key_map.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quillor::platform {
namespace {

TEST(XKeyMap, MapsXKeyCodesToTheStoredNumbering) {
  struct Row {
    const char* name;
    unsigned x;
    // Code 0 is a real value, the one for A, so a key without a code has to be nullopt and not
    // zero.
    std::optional<std::uint16_t> code;
  };
  const Row rows[] = {
      {"F5", 71, 96},
      {"right Control", 105, 62},
      {"right Alt", 108, 61},
      {"left Control", 37, 59},
      {"left Shift", 50, 56},
      {"right Shift", 62, 60},
      {"left Alt", 64, 58},
      {"left Super", 133, 55},
      {"right Super", 134, 54},
      {"Caps Lock", 66, 57},
      {"Escape", 9, 53},
      {"A", 38, 0},
      {"Q", 24, 12},
      {"1", 10, 18},
      {"Return", 36, 36},
      {"Space", 65, 49},
      {"F1", 67, 122},
      {"F12", 96, 111},
      {"Up", 111, 126},
      {"keypad 0", 90, 82},
      {"key beside left Shift", 94, 10},
      {"Menu has no code", 135, std::nullopt},
      {"out of range", 300, std::nullopt},
      {"keycode 0", 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(key_code_from_x(row.x), row.code);
  }
}

TEST(XKeyMap, EveryStoredCodeReachedHasAnXKeyThatGivesIt) {
  std::set<std::uint16_t> codes;
  for (unsigned x = 0; x < 256; ++x) {
    if (auto code = key_code_from_x(x)) codes.insert(*code);
  }
  // Starts from the codes, not the keycodes: if two X keys shared a code, the reverse lookup could
  // return only one of them.
  for (auto code : codes) {
    SCOPED_TRACE(code);
    const auto x = x_keycode_for(code);
    ASSERT_TRUE(x.has_value());
    EXPECT_EQ(key_code_from_x(*x), code);
  }
  EXPECT_FALSE(x_keycode_for(63).has_value()) << "X11 has no fn key";
}

TEST(XKeyMap, MapsButtonsAndDropsScrolling) {
  // Buttons 2 and 3 are not in X order, and from 8 on the stored number is five less, so 255 gives
  // 250.
  const std::pair<unsigned, std::optional<std::uint16_t>> rows[] = {
      {1, 0},
      {3, 1},
      {2, 2},
      {8, 3},
      {9, 4},
      {10, 5},
      {255, 250},
      {4, std::nullopt},
      {5, std::nullopt},
      {6, std::nullopt},
      {7, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& [x, button] : rows) {
    SCOPED_TRACE(x);
    EXPECT_EQ(button_from_x(x), button);
    if (button) {
      EXPECT_EQ(x_button_for(*button), x);
    }
  }
}

}  // namespace
}  // namespace quillor::platform
