/*
 * Pins down the text forms of a raw trigger: the spec that is read and written, the label shown to
 * the user and the debug form. Reading is more lenient than writing, as it takes aliases, any
 * letter case and outer white space, while raw_trigger_spec gives a single spelling for each
 * trigger. The tables hold the edge cases, and loops over the named keys and key codes cover the
 * rest.
 */
#include "hotkey/raw_trigger.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillor::hotkey {
namespace {

using T = RawTrigger;

// A std::string, so that the rows can append key names with +.
const std::string kNamed(kNamedKeyPrefix);

struct ParseRow {
  const char* name;
  std::string text;
  // Empty when the text is no raw trigger, be it malformed or an ordinary accelerator such as
  // ctrl+shift+d.
  std::optional<RawTrigger> expected;
};

TEST(ParseRawTrigger, ReadsTheSpecForms) {
  // Numbers may have one plus sign and leading zeros, so key:+96 and key:0096 both give 96, but no
  // inner space, minus sign or trailing letter. Key codes run from 0 to 65535. Mouse buttons run
  // from 2 to 255, which leaves out the left button. A named key is trimmed again after its
  // prefix, so its inner spaces are accepted where those of key: are not.
  const ParseRow rows[] = {
      {"fn with spaces and capitals", "  FN ", T::fn()},
      {"globe", "Globe", T::fn()},
      {"function", "function", T::fn()},
      {"right ctrl", "right_ctrl", T::right_ctrl()},
      {"rightctrl", "RightCtrl", T::right_ctrl()},
      {"ctrl_right", "ctrl_right", T::right_ctrl()},
      {"altgr", "AltGr", T::right_alt()},
      {"alt_right", "alt_right", T::right_alt()},
      {"unicode white space trimmed", "\xE2\x80\x83right_alt\t", T::right_alt()},
      {"key with plus", "key:+96", T::keycode(96)},
      {"key upper case", "KEY:62", T::keycode(62)},
      {"key leading zeros", "key:0096", T::keycode(96)},
      {"key max", "key:65535", T::keycode(65535)},
      {"key zero", "key:0", T::keycode(0)},
      {"key empty", "key:", std::nullopt},
      {"key only plus", "key:+", std::nullopt},
      {"key negative", "key:-1", std::nullopt},
      {"key too large", "key:65536", std::nullopt},
      {"key inner space", "key: 96", std::nullopt},
      {"key trailing letter", "key:96a", std::nullopt},
      {"key double plus", "key:++1", std::nullopt},
      {"mouse middle", "mouse:2", T::mouse(2)},
      {"mouse max", "Mouse:+255", T::mouse(255)},
      {"mouse left", "mouse:1", std::nullopt},
      {"mouse zero", "mouse:0", std::nullopt},
      {"mouse too large", "mouse:256", std::nullopt},
      {"named space", kNamed + "space", T::named_key(32)},
      {"named prefix in capitals", "NAMED:keya", T::named_key(64)},
      {"named with inner spaces", kNamed + "  F5 ", T::named_key(14)},
      {"named last", kNamed + "function", T::named_key(104)},
      {"named unknown", kNamed + "KeyAA", std::nullopt},
      {"named empty", kNamed, std::nullopt},
      {"combination", "ctrl+shift+d", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank", "   ", std::nullopt},
      {"right_ctrl with suffix", "right_ctrl2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_raw_trigger(row.text), row.expected);
  }
}

struct FormRow {
  const char* name;
  RawTrigger trigger;
  // The one spelling that is written out, which must read back as the same trigger.
  std::string spec;
  // Swedish text for the user, with characters outside ASCII written as UTF-8 bytes.
  std::string label;
  std::string debug;
};

TEST(RawTriggerForms, SpecLabelAndDebugFormsRoundTrip) {
  // A key can be named in more than one way, and the values stay distinct: right_ctrl and key:62
  // have different specs, labels and debug forms and don't turn into each other. A code with no
  // label falls back to "Tangent" and its number, including codes above the table such as 200.
  // Among the named keys Num0 is shortened to 0, but Kp0 keeps its name so the two can be told
  // apart.
  const FormRow rows[] = {
      {"fn", T::fn(), "fn", "Fn \xF0\x9F\x8C\x90", "Fn"},
      {"right ctrl", T::right_ctrl(), "right_ctrl", "H\xC3\xB6ger Ctrl", "RightCtrl"},
      {"right alt", T::right_alt(), "right_alt", "H\xC3\xB6ger Alt", "RightAlt"},
      {"F5", T::keycode(96), "key:96", "F5", "Keycode(96)"},
      {"fn by code", T::keycode(63), "key:63", "Fn \xF0\x9F\x8C\x90", "Keycode(63)"},
      {"right ctrl by code", T::keycode(62), "key:62", "\xE2\x8C\x83 h\xC3\xB6ger", "Keycode(62)"},
      {"right alt by code", T::keycode(61), "key:61", "\xE2\x8C\xA5 h\xC3\xB6ger", "Keycode(61)"},
      {"left shift", T::keycode(56), "key:56", "\xE2\x87\xA7 v\xC3\xA4nster", "Keycode(56)"},
      {"apostrophe", T::keycode(39), "key:39", "'", "Keycode(39)"},
      {"backslash", T::keycode(42), "key:42", "\\", "Keycode(42)"},
      {"grave", T::keycode(50), "key:50", "`", "Keycode(50)"},
      {"section", T::keycode(10), "key:10", "\xC2\xA7", "Keycode(10)"},
      {"keypad clear", T::keycode(71), "key:71", "Num Clear", "Keycode(71)"},
      {"up arrow", T::keycode(126), "key:126", "Upp\xC3\xA5tpil", "Keycode(126)"},
      {"code without label", T::keycode(52), "key:52", "Tangent 52", "Keycode(52)"},
      {"code above the table", T::keycode(200), "key:200", "Tangent 200", "Keycode(200)"},
      {"code 127", T::keycode(127), "key:127", "Tangent 127", "Keycode(127)"},
      {"middle button", T::mouse(2), "mouse:2", "Mittenknapp", "Mouse(2)"},
      {"button 3", T::mouse(3), "mouse:3", "Musknapp 3", "Mouse(3)"},
      {"named space", T::named_key(32), kNamed + "Space", "Blanksteg", "NamedKey(32)"},
      {"named KeyA", T::named_key(64), kNamed + "KeyA", "A", "NamedKey(64)"},
      {"named Num0", T::named_key(49), kNamed + "Num0", "0", "NamedKey(49)"},
      {"named NumLock", T::named_key(38), kNamed + "NumLock", "NumLock", "NamedKey(38)"},
      {"named MetaRight", T::named_key(25), kNamed + "MetaRight", "H\xC3\xB6ger Win",
       "NamedKey(25)"},
      {"named KpReturn", T::named_key(88), kNamed + "KpReturn", "KpReturn", "NamedKey(88)"},
      {"named Kp0 is not a Num digit", T::named_key(93), kNamed + "Kp0", "Kp0", "NamedKey(93)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(raw_trigger_spec(row.trigger), row.spec);
    EXPECT_EQ(raw_trigger_label(row.trigger), row.label);
    EXPECT_EQ(debug_string(row.trigger), row.debug);
    // Compares with the trigger itself and not just its text, so a spec read as another kind of
    // trigger would fail.
    EXPECT_EQ(parse_raw_trigger(row.spec), row.trigger);
  }
  // An absent trigger has a debug form of its own, and a present one is wrapped in Some().
  EXPECT_EQ(debug_string(std::optional<RawTrigger>()), "None");
  EXPECT_EQ(debug_string(std::optional<RawTrigger>(T::mouse(3))), "Some(Mouse(3))");
}

TEST(RawTriggerForms, EveryNamedKeyAndKeyCodeRoundTrips) {
  // A named key is stored as its index in this table, so the size and both ends are pinned. A name
  // inserted in the middle would shift the later ones and change what their indices mean.
  ASSERT_EQ(kNamedKeyNames.size(), 105u);
  EXPECT_EQ(kNamedKeyNames[0], "Alt");
  EXPECT_EQ(kNamedKeyNames[104], "Function");
  for (std::uint16_t i = 0; i < kNamedKeyNames.size(); ++i) {
    SCOPED_TRACE(kNamedKeyNames[i]);
    EXPECT_EQ(parse_raw_trigger(raw_trigger_spec(T::named_key(i))), T::named_key(i));
  }
  int labelled = 0;
  for (std::uint16_t code = 0; code <= 126; ++code) {
    // A code counts as labelled when its text differs from the fallback.
    if (raw_trigger_label(T::keycode(code)) != "Tangent " + std::to_string(code)) ++labelled;
  }
  // Of the 127 codes from 0 to 126, 16 have no label. Adding or removing one means changing this
  // number.
  EXPECT_EQ(labelled, 111);
}

}  // namespace
}  // namespace quillor::hotkey
