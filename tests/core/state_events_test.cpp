/*
 * Checks the two things done with a dictation state: turning it into JSON for the pages, and
 * deciding whether the overlay window is shown. The overlay tests emit states straight into a
 * controller without a session and set its flags by hand. Visibility depends on the state together
 * with the dictating and learning flags, and the window is called only when the result changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "controller_rig.hpp"

namespace quillor::testing {
namespace {

using core::DictationStateEvent;

// Compares the serialized text rather than parsed values, so member order and number format count
// as part of the contract with the pages.
TEST(DictationStateEventJson, MembersInOrderAbsentOnesOmitted) {
  struct Row {
    const char* name;
    DictationStateEvent event;
    const char* json;
  };
  // A level must be written from its float value: widening 0.1f to double first would give
  // 0.10000000149011612. JSON has no notation for a NaN, so that level becomes null.
  const Row rows[] = {
      {"session start", DictationStateEvent::listening(0.0f),
       R"({"state":"listening","level":0.0})"},
      {"level as its shortest float text", DictationStateEvent::listening(0.1f),
       R"({"state":"listening","level":0.1})"},
      {"full level", DictationStateEvent::listening(1.0f), R"({"state":"listening","level":1.0})"},
      {"small level", DictationStateEvent::listening(0.0123f),
       R"({"state":"listening","level":0.0123})"},
      {"level not finite", DictationStateEvent::listening(std::numeric_limits<float>::quiet_NaN()),
       R"({"state":"listening","level":null})"},
      {"delete-last", DictationStateEvent::delete_last(),
       R"({"state":"command","command":"stryk det"})"},
      {"no token", DictationStateEvent::error("not_logged_in", false),
       R"({"state":"error","message":"not_logged_in","retryable":false})"},
      {"time-out", DictationStateEvent::error("session_timeout", true),
       R"({"state":"error","message":"session_timeout","retryable":true})"},
      {"idle", DictationStateEvent::idle(), R"({"state":"idle"})"},
      {"transcribing", DictationStateEvent::transcribing(), R"({"state":"transcribing"})"},
      {"injected", DictationStateEvent::injected(), R"({"state":"injected"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(core::to_json(row.event).dump(), row.json);
  }
}

TEST(OverlayRule, VisibilityFollowsStateAndTouchesTheWindowOnlyOnChange) {
  ControllerRig rig;
  auto& core = *rig.core;
  auto emit = [&](const DictationStateEvent& e) { core::emit_dictation_state(core, e); };

  // A microphone preview's levels keep a hidden overlay hidden: no window call at all.
  emit(DictationStateEvent::listening(0.5f));
  EXPECT_TRUE(rig.shell->overlay_calls().empty());

  emit(DictationStateEvent::transcribing());
  // Repeated on purpose: the overlay is already visible, so the list must still hold a single
  // call.
  emit(DictationStateEvent::transcribing());
  EXPECT_EQ(rig.shell->overlay_calls(), std::vector<bool>{true});

  // Preview levels hide a shown overlay.
  emit(DictationStateEvent::listening(0.5f));
  EXPECT_EQ(rig.shell->overlay_calls(), (std::vector<bool>{true, false}));

  // During a dictation "listening" shows it; "idle" hides it unless field learning runs.
  core.dictating = true;
  emit(DictationStateEvent::listening(0.2f));
  core.learning_active = true;
  emit(DictationStateEvent::idle());
  // The first "idle" added no call, because learning keeps the overlay up. The second, after the
  // flag is cleared, adds the hide.
  EXPECT_EQ(rig.shell->overlay_calls(), (std::vector<bool>{true, false, true}));
  core.learning_active = false;
  emit(DictationStateEvent::idle());
  EXPECT_EQ(rig.shell->overlay_calls(), (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(core.overlay_visible.load());

  // Every event reached the pages, whatever the overlay did.
  EXPECT_EQ(rig.state_payloads().size(), 7u);
}

// Showing the overlay without any state event goes through the same change check, so the second
// request makes no window call.
TEST(OverlayRule, FieldLearningShowsTheOverlayDirectly) {
  ControllerRig rig;
  core::set_overlay_visible(*rig.core, true);
  core::set_overlay_visible(*rig.core, true);
  EXPECT_EQ(rig.shell->overlay_calls(), std::vector<bool>{true});
  EXPECT_TRUE(rig.core->overlay_visible.load());
}

}  // namespace
}  // namespace quillor::testing
