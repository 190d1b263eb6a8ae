// The spare-key planner: which characters go onto which slots, and where a segment of the text
// has to end because the slots are full.

#include "platform/keyboard/spare_key_plan.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace quillor::platform {
namespace {

// Lower-case ASCII letters stand for what the layout has, everything else needs a slot.
bool ascii_layout(char32_t c) {
  return c < 0x80;
}

SlotContents slots_of(std::u32string_view held) {
  SlotContents out;
  for (char32_t c : held) out.push_back(c == U'_' ? std::nullopt : std::optional<char32_t>(c));
  return out;
}

std::u32string contents_text(const SlotContents& slots) {
  std::u32string out;
  for (const auto& c : slots) out += c ? *c : U'_';
  return out;
}

SlotContents apply(SlotContents slots, const SegmentPlan& plan) {
  for (const auto& [slot, c] : plan.writes) slots[slot] = c;
  return slots;
}

TEST(SpareKeyPlan, OneSegmentPlacesWhatTheTextNeeds) {
  struct Row {
    const char* name;
    std::u32string slots;  // '_' is a free slot
    std::u32string text;
    std::size_t length;
    std::u32string after;
    bool replaces;
  };
  const Row rows[] = {
      {"layout characters need no slot", U"___", U"hej hopp", 8, U"___", false},
      {"missing characters go to free slots in the order the text uses them", U"___",
       U"s\u00f6ker tv\u00e5 \u00f6", 11, U"\u00f6\u00e5_", false},
      {"a character already on a slot stays there", U"_\u00e5_", U"p\u00e5 \u00e4", 4,
       U"\u00e4\u00e5_", false},
      {"the segment ends before the character that finds no slot", U"__",
       U"\u00e5\u00e4\u00e5x\u00f6\u00e5", 4, U"\u00e5\u00e4", false},
      {"free slots are taken before ones holding an unneeded character", U"\u00e9_\u00fc",
       U"\u00e5\u00e4", 2, U"\u00e4\u00e5\u00fc", true},
      {"a kept character is not overwritten to make room", U"\u00e9\u00e5", U"\u00e5\u00f6\u00e5",
       3, U"\u00f6\u00e5", true},
      {"no slots: a text of layout characters is still typed", U"", U"abc", 3, U"", false},
      {"no slots: nothing of a missing character", U"", U"\u00e5bc", 0, U"", false},
      {"emoji take a slot like any character", U"_", U"ok \U0001F600!", 5, U"\U0001F600", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SlotContents slots = slots_of(row.slots);
    const SegmentPlan plan = plan_segment(slots, row.text, ascii_layout);
    EXPECT_EQ(plan.length, row.length);
    EXPECT_EQ(contents_text(apply(slots, plan)), row.after);
    EXPECT_EQ(plan.replaces, row.replaces);
  }
}

// Typing whole texts segment by segment, as the keyboard connection does: every character is on
// the layout or on a slot when it is typed, and each segment is as long as the slots allow, so
// the count of keymap changes is the least there can be.
TEST(SpareKeyPlan, WholeTextsNeedTheFewestChanges) {
  std::mt19937 rng(20);
  for (const std::size_t slot_count : {1u, 3u, 19u, 152u}) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(std::to_string(slot_count) + " slots, round " + std::to_string(round));
      // Texts of layout letters and up to 200 distinct other characters.
      const std::size_t alphabet = 1 + rng() % 200;
      std::u32string text;
      const std::size_t length = rng() % 600;
      for (std::size_t i = 0; i < length; ++i) {
        text += rng() % 3 == 0 ? static_cast<char32_t>(U'a' + rng() % 26)
                               : static_cast<char32_t>(0x100 + rng() % alphabet);
      }
      SlotContents slots(slot_count);
      std::size_t at = 0, changes = 0;
      while (at < text.size()) {
        const SegmentPlan plan =
            plan_segment(slots, std::u32string_view(text).substr(at), ascii_layout);
        ASSERT_GT(plan.length, 0u);
        if (!plan.writes.empty()) ++changes;
        slots = apply(slots, plan);
        std::set<char32_t> on_slots;
        for (const auto& c : slots) {
          if (c) {
            EXPECT_TRUE(on_slots.insert(*c).second) << "a character on two slots";
          }
        }
        std::set<char32_t> segment;
        for (std::size_t i = at; i < at + plan.length; ++i) {
          if (ascii_layout(text[i])) continue;
          ASSERT_TRUE(on_slots.count(text[i])) << "character " << i << " has no slot";
          segment.insert(text[i]);
        }
        const std::size_t end = at + plan.length;
        if (end < text.size()) {
          // The segment stops only where the next character would need one slot more.
          EXPECT_EQ(segment.size(), slot_count);
          EXPECT_FALSE(ascii_layout(text[end]) || segment.count(text[end]));
        }
        at = end;
      }
      // The fewest segments: greedy cutting is optimal for "at most N distinct per segment".
      std::size_t least = 0;
      std::set<char32_t> current;
      for (char32_t c : text) {
        if (ascii_layout(c) || current.count(c)) continue;
        if (current.size() == slot_count) {
          current.clear();
          ++least;
        }
        current.insert(c);
      }
      if (!current.empty()) ++least;
      EXPECT_EQ(changes, least);
    }
  }
}

}  // namespace
}  // namespace quillor::platform
