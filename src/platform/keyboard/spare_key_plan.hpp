#pragma once
// Which characters go onto which spare key slots, decided for as much of the text ahead as the
// slots can hold. Every keymap change makes every X client reload its keymap, and a slot whose
// character changes may only change once the target has translated the keys typed through it,
// so a text is typed in as few segments as the slots allow: each segment's characters that the
// layout lacks are all on slots before its first key is sent.
//
// Pure logic, no X: the keyboard connection turns the writes into one keymap change.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quillor::platform {

// What each slot holds now; none for a free slot.
using SlotContents = std::vector<std::optional<char32_t>>;

struct SegmentPlan {
  // Characters of the text ahead covered by the segment (typed without another change).
  std::size_t length = 0;
  // Slot and the character it is to hold, for the slots that change.
  std::vector<std::pair<std::size_t, char32_t>> writes;
  // Whether a write replaces a character a slot held: the keys typed through it must have been
  // translated by the target first.
  bool replaces = false;
};

// Plans the segment that starts the text `ahead`. `on_layout` tells which characters the layout
// types itself. Slots keep the characters the segment needs; new ones go to free slots first,
// in slot order, then over characters the segment does not need. A segment ends before the first
// character that would need one slot more than there are; it is empty only when there are no
// slots and the first character needs one.
SegmentPlan plan_segment(const SlotContents& slots, std::u32string_view ahead,
                         const std::function<bool(char32_t)>& on_layout);

}  // namespace quillor::platform
