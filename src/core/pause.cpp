#include "core/session.hpp"
#include "runtime/log.hpp"

namespace quillor::core {

Task<void> toggle_pause(DictationHandle core) {
  DictationController& d = *core;
  bool was = d.paused.load();
  while (!d.paused.compare_exchange_weak(was, !was)) {
  }
  const bool now_paused = !was;
  if (now_paused) {
    co_await cancel_dictation(core);
  } else {
    // Key releases were dropped while paused; a key still marked held would swallow the next
    // press.
    d.ports.hotkeys->reset_press_state();
  }
  {
    // The text follows the flag as it is when the text changes, so toggles that overtake each
    // other still leave the item telling what the next click does.
    std::lock_guard lock(d.pause_text_mutex);
    const bool paused_now = d.paused.load();
    (void)d.ports.shell->set_pause_item_text(
        std::string(paused_now ? kResumeItemText : kPauseItemText));
  }
  log::info(kLogTarget, "dictation pause toggled paused={}", now_paused);
}

void apply_autostart(DictationController& core, bool enabled) {
  if (auto changed = core.ports.shell->set_autostart(enabled); !changed) {
    log::warn(kLogTarget, "autostart update failed: {}", changed.error().chain());
  }
}

}  // namespace quillor::core
