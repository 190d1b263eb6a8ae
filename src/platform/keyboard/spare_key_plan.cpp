/*
 * Works in three passes over plain values. The first walks the text until its distinct missing
 * characters would outnumber the slots. The second marks slots that already hold one, and the
 * third gives the rest to the remaining slots.
 */
#include "platform/keyboard/spare_key_plan.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillor::platform {

SegmentPlan plan_segment(const SlotContents& slots, std::u32string_view ahead,
                         const std::function<bool(char32_t)>& on_layout) {
  SegmentPlan plan;
  std::unordered_set<char32_t> needed;
  std::vector<char32_t> order;  // needed characters in the order the text uses them
  for (; plan.length < ahead.size(); ++plan.length) {
    const char32_t c = ahead[plan.length];
    if (on_layout(c) || needed.count(c)) continue;
    // Repeats and layout characters were skipped above: with two slots and an empty layout, "abac"
    // stops at c with length 3.
    if (needed.size() == slots.size()) break;
    needed.insert(c);
    order.push_back(c);
  }

  std::vector<bool> keep(slots.size(), false);
  std::unordered_set<char32_t> placed;
  for (std::size_t s = 0; s < slots.size(); ++s) {
    if (slots[s] && needed.count(*slots[s]) && !placed.count(*slots[s])) {
      keep[s] = true;
      placed.insert(*slots[s]);
    }
  }
  // Free slots first, so characters typed recently through the others stay where they are.
  std::vector<std::size_t> targets;
  for (std::size_t s = 0; s < slots.size(); ++s)
    if (!slots[s]) targets.push_back(s);
  for (std::size_t s = 0; s < slots.size(); ++s)
    if (slots[s] && !keep[s]) targets.push_back(s);
  std::size_t next = 0;
  for (char32_t c : order) {
    if (placed.count(c)) continue;
    // Stays in range: each kept slot covers one needed character, and no more characters are
    // needed than there are slots.
    const std::size_t s = targets[next++];
    plan.replaces = plan.replaces || slots[s].has_value();
    plan.writes.emplace_back(s, c);
  }
  return plan;
}

}  // namespace quillor::platform
