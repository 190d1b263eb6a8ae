/*
 * Table-driven checks of the parser that turns shortcut text into a modifier mask and an X keysym.
 * Accepted rows go round twice: the parsed value is written in canonical form, parsed again and
 * compared, so parser and writer are held to each other. Refused rows pin the exact error message,
 * and a last case checks that shortcuts with other modifiers or another key also get other ids.
 */
#include "platform/grabs/accelerator.hpp"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace quillor::platform {
namespace {

struct Row {
  const char* name;
  const char* text;
  std::uint8_t modifiers;
  // The unshifted symbol: "ctrl+shift+d" expects XK_d, not XK_D, because Shift is carried in the
  // mask alone.
  std::uint32_t keysym;
  // Modifiers come in the fixed order ctrl, alt, shift, super, then the key, whatever order the
  // text had.
  const char* canonical;
};

TEST(ParseAccelerator, ReadsModifiersAndOneKey) {
  const Row rows[] = {
      {"lower case", "ctrl+shift+d", kModCtrl | kModShift, XK_d, "ctrl+shift+d"},
      {"mixed case and blanks", " Control + Shift + D ", kModCtrl | kModShift, XK_d,
       "ctrl+shift+d"},
      {"command or control", "CommandOrControl+Space", kModCtrl, XK_space, "ctrl+space"},
      {"option is alt", "Option+F5", kModAlt, XK_F5, "alt+f5"},
      {"super aliases", "Win+Meta+Cmd+1", kModSuper, XK_1, "super+1"},
      {"all modifiers in canonical order", "super+shift+alt+ctrl+k",
       kModCtrl | kModAlt | kModShift | kModSuper, XK_k, "ctrl+alt+shift+super+k"},
      {"key alone", "F12", 0, XK_F12, "f12"},
      {"F24", "ctrl+f24", kModCtrl, XK_F24, "ctrl+f24"},
      {"web key form", "Alt+KeyQ", kModAlt, XK_q, "alt+q"},
      {"web digit form", "Alt+Digit7", kModAlt, XK_7, "alt+7"},
      {"named key", "ctrl+PageDown", kModCtrl, XK_Next, "ctrl+pagedown"},
      {"arrow alias", "ctrl+ArrowUp", kModCtrl, XK_Up, "ctrl+up"},
      {"punctuation", "ctrl+,", kModCtrl, XK_comma, "ctrl+comma"},
      {"plus by name", "ctrl+plus", kModCtrl, XK_plus, "ctrl+plus"},
      {"keypad", "shift+num5", kModShift, XK_KP_5, "shift+num5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_accelerator(row.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain();
    EXPECT_EQ(parsed->modifiers, row.modifiers);
    EXPECT_EQ(parsed->keysym, row.keysym);
    EXPECT_EQ(accelerator_text(*parsed), row.canonical);
    auto again = parse_accelerator(accelerator_text(*parsed));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *parsed);
    // Equal shortcuts need equal ids however they were spelled: "Win+Meta+Cmd+1" and its canonical
    // "super+1" must agree.
    EXPECT_EQ(again->id(), parsed->id());
  }
}

TEST(ParseAccelerator, RefusesWhatIsNoShortcut) {
  // A plus sign always separates, so "ctrl++" has an empty part and the plus key can only be given
  // by name.
  const std::pair<const char*, const char*> rows[] = {
      {"", "empty shortcut"},
      {"   ", "empty shortcut"},
      {"ctrl+shift", "'ctrl+shift' has no key"},
      {"ctrl+", "'ctrl+' has an empty part"},
      {"ctrl++", "'ctrl++' has an empty part"},
      {"a+b", "'a+b' has more than one key"},
      {"ctrl+bogus", "unknown key 'bogus'"},
      {"ctrl+f25", "unknown key 'f25'"},
      {"ctrl+f0", "unknown key 'f0'"},
      {"ctrl+\xC3\xA5", "unknown key '\xC3\xA5'"},
  };
  for (const auto& [text, message] : rows) {
    SCOPED_TRACE(text);
    auto parsed = parse_accelerator(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), message);
  }
}

TEST(ParseAccelerator, ShortcutsDifferByModifiersAndKey) {
  const auto a = *parse_accelerator("ctrl+d");
  const auto b = *parse_accelerator("ctrl+shift+d");
  const auto c = *parse_accelerator("ctrl+e");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a.id(), b.id());
  EXPECT_NE(a.id(), c.id());
}

}  // namespace
}  // namespace quillor::platform
