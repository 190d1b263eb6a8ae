#pragma once
// Registration of the hotkey setting and the press handling of both dictation modes:
// push-to-talk (hold to dictate; a tap keeps dictating until 400 ms after the release, a second
// press within those 400 ms latches it hands-free until the next press) and toggle (every press
// starts or stops). The handlers decide under the press-state lock and hand every controller call
// to a short detached task; they never wait.

#include <string_view>

#include "hotkey/hotkey_host.hpp"
#include "platform/grabs/global_shortcuts.hpp"
#include "runtime/result.hpp"

namespace quillor::hotkey {

inline constexpr std::string_view kHotkeyLogTarget = "quillor_dictate_desktop::hotkey";

// Applies a hotkey setting: a raw trigger goes to the raw listener (and any accelerator is
// unregistered), anything else is registered as an accelerator with the global-shortcut service
// (and the raw target cleared). Errors: "invalid hotkey '{}': {}" (the previous accelerator stays
// registered) and "registering hotkey '{}' failed: {}" (no accelerator is registered then). The
// caller logs them. Called by setup on the main thread and by set_settings.
Result<void> register_hotkey(const HotkeyHostHandle& core, std::string_view spec);

// The global-shortcut service's handler. `core` is null before setup has built the shared state;
// events of shortcuts other than the registered one, and every event while paused, are dropped.
void on_global_shortcut(const HotkeyHostHandle& core, const platform::Shortcut& shortcut,
                        platform::ShortcutState state);

// Called by the two event sources (never while paused), with toggle_mode = mode is toggle at the
// moment of the event. Any thread; constant work.
void on_hotkey_pressed(const HotkeyHostHandle& core, bool toggle_mode);
void on_hotkey_released(const HotkeyHostHandle& core, bool toggle_mode);

// The raw listener's chord: a detached task that awaits cancel_dictation.
void spawn_cancel_task(const HotkeyHostHandle& core);

}  // namespace quillor::hotkey
