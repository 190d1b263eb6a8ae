/*
 * Brings settings into the ranges and forms that readers count on, in place, replacing blank or
 * unusable values by defaults and tidying the heading list.
 */
#include <algorithm>
#include <cmath>
#include <set>

#include "runtime/unicode.hpp"
#include "settings/settings.hpp"

namespace quillor {

void normalize_settings(Settings& s) {
  s.hotkey = trim_white_space(s.hotkey);
  if (s.hotkey.empty()) s.hotkey = std::string(kDefaultHotkey);

  s.language = trim_white_space(s.language);
  if (s.language.empty()) s.language = "sv";

  if (s.mic_device_id && is_blank(*s.mic_device_id)) s.mic_device_id.reset();

  // Must precede the clamp, which hands NaN back unchanged.
  if (!std::isfinite(s.mic_gain)) s.mic_gain = 1.0;
  s.mic_gain = std::clamp(s.mic_gain, 0.5, 2.0);

  for (const char* key : {"appUrl", "telemetryOptIn", "onboardingDone", "overlayPosition"}) {
    s.extra.erase(key);
  }

  for (auto& [id, system] : s.ehr.systems) {
    system.tabs_between_fields = std::min<std::uint8_t>(system.tabs_between_fields, 10);
  }

  std::vector<std::string> headings;
  std::set<std::string> seen;
  for (const auto& heading : s.ehr.learn_headings) {
    std::string trimmed = trim_white_space(heading);
    if (trimmed.empty()) continue;
    // The lower-cased text is only the comparison key: "Plan" followed by " plan " keeps just
    // "Plan", in its first position.
    if (!seen.insert(to_lower_full(trimmed)).second) continue;
    headings.push_back(std::move(trimmed));
  }
  if (headings.empty()) headings = default_learn_headings();
  s.ehr.learn_headings = std::move(headings);
}

}  // namespace quillor
