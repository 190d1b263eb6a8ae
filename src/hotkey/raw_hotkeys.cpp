#include "hotkey/raw_hotkeys.hpp"

#include "hotkey/hotkey.hpp"
#include "runtime/log.hpp"
#include "runtime/panic.hpp"

namespace quillor::hotkey {

namespace {

// The trigger's own key code when the trigger is a key (fn, right Control, right Alt or a key
// code); none for mouse buttons and named keys.
std::optional<std::uint16_t> trigger_key_code(const RawTrigger& t) {
  if (t.is<RawTrigger::Fn>()) return kFnKeyCode;
  if (t.is<RawTrigger::RightCtrl>()) return kRightCtrlKeyCode;
  if (t.is<RawTrigger::RightAlt>()) return kRightAltKeyCode;
  if (const auto* k = t.get<RawTrigger::Keycode>()) return k->code;
  return std::nullopt;
}

RawTrigger key_candidate(std::uint16_t code) {
  switch (code) {
    case kFnKeyCode:
      return RawTrigger::fn();
    case kRightCtrlKeyCode:
      return RawTrigger::right_ctrl();
    case kRightAltKeyCode:
      return RawTrigger::right_alt();
    default:
      return RawTrigger::keycode(code);
  }
}

bool is_non_modifier_keycode_trigger(const RawTrigger& t, std::uint16_t code) {
  const auto* k = t.get<RawTrigger::Keycode>();
  return k && !is_modifier_key_code(k->code) && k->code == code;
}

bool is_mouse_trigger(const RawTrigger& t, std::uint16_t button) {
  const auto* m = t.get<RawTrigger::Mouse>();
  return m && m->button == button;
}

}  // namespace

RawHotkeys::RawHotkeys(Options options) : options_(std::move(options)) {}

RawHotkeys::~RawHotkeys() {
  {
    std::lock_guard lock(run_mutex_);
    stopping_ = true;
    if (source_) source_->stop();
  }
  run_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RawHotkeys::set_raw_target(const HotkeyHostHandle& core, std::optional<RawTrigger> trigger) {
  std::optional<Target> old;
  {
    std::lock_guard lock(target_mutex_);
    old = std::move(target_);
    if (trigger) {
      target_ = Target{core, *trigger, false, false};
    } else {
      target_.reset();
    }
  }
  old.reset();  // the old record's Core handle is dropped outside the lock
  if (!trigger) return;
  log::info(kRawLogTarget, "raw hotkey target set: {}", debug_string(*trigger));
  start_listener();
}

std::optional<RawTrigger> RawHotkeys::current_raw_target() const {
  std::lock_guard lock(target_mutex_);
  if (!target_) return std::nullopt;
  return target_->trigger;
}

void RawHotkeys::start_listener() {
  std::call_once(started_, [this] {
    auto thread = spawn_thread(std::string(kRawListenerThreadName), [this] { run_listener(); });
    if (!thread) panic("spawning raw hotkey listener thread");
    thread_ = std::move(*thread);
  });
}

void RawHotkeys::run_listener() {
  log::info(kRawLogTarget, "raw hotkey listener starting");
  while (true) {
    {
      std::lock_guard lock(run_mutex_);
      if (stopping_) return;
    }
    auto opened = options_.open ? options_.open()
                                : Result<std::unique_ptr<platform::RawInputSource>>(
                                      Err(std::string("no raw input service")));
    // On X11 the event tap is an XInput 2 connection to the display: it fails when the display
    // cannot be opened or the server lacks XInput 2.1, so the line says that instead of naming
    // a privacy setting, and it gives the reason. There is no run-loop source to create apart
    // from the connection; its wake-up pipe is made while opening and reports here too.
    if (!opened) {
      log::warn(kRawPlatformLogTarget,
                "raw hotkey listener could not create event tap \u2014 {}; it needs an X11 "
                "display (DISPLAY) whose server offers the XInput extension 2.1 or later; "
                "raw-key/mouse hotkeys are inactive until then",
                opened.error().chain());
    } else {
      platform::RawInputSource* source = opened->get();
      {
        std::lock_guard lock(run_mutex_);
        if (stopping_) return;
        source_ = std::move(*opened);
      }
      auto ended = source->run([this](const platform::RawInputEvent& e) { on_raw_input_event(e); });
      std::unique_ptr<platform::RawInputSource> closing;
      {
        std::lock_guard lock(run_mutex_);
        closing = std::move(source_);
        if (stopping_) return;
      }
      if (ended) {
        log::warn(kRawPlatformLogTarget, "raw hotkey listener runloop exited");
      } else {
        log::warn(kRawPlatformLogTarget, "raw hotkey listener runloop exited error={}",
                  ended.error().chain());
      }
    }
    std::unique_lock lock(run_mutex_);
    if (run_cv_.wait_for(lock, options_.retry_delay, [this] { return stopping_; })) return;
  }
}

bool RawHotkeys::injection_quiet() const {
  if (!options_.quiet) return true;
  return options_.quiet->injections_in_flight() == 0 && !options_.quiet->input_suppressed();
}

void RawHotkeys::on_raw_input_event(const platform::RawInputEvent& event) {
  using platform::RawInputKind;
  switch (event.kind) {
    case RawInputKind::key_down:
      if (!event.key) {
        unmapped_key_down();
      } else if (is_modifier_key_code(*event.key)) {
        modifier_changed(*event.key, true, event.from_xtest);
      } else {
        key_down(*event.key);
      }
      break;
    case RawInputKind::key_up:
      if (!event.key) break;
      if (is_modifier_key_code(*event.key)) {
        modifier_changed(*event.key, false, event.from_xtest);
      } else {
        key_up(*event.key);
      }
      break;
    case RawInputKind::button_down:
      if (event.button <= 255) button_down(event.button);
      break;
    case RawInputKind::button_up:
      if (event.button <= 255) button_up(event.button);
      break;
  }
}

void RawHotkeys::key_down(std::uint16_t code) {
  if (armed_.load()) {
    if (options_.quiet && options_.quiet->injections_in_flight() != 0) return;
    if (code == kEscapeKeyCode) {
      capture_step(std::nullopt);
    } else {
      capture_step(key_candidate(code));
    }
    return;
  }
  bool is_trigger = false;
  {
    std::lock_guard lock(target_mutex_);
    is_trigger = target_ && is_non_modifier_keycode_trigger(target_->trigger, code);
  }
  if (is_trigger) {
    trigger_event(true);  // key repeats land here too and are absorbed by `pressed`
    return;
  }
  chord_check();
}

// A key without a stored code can be neither a trigger nor a capture, but it is a chord.
void RawHotkeys::unmapped_key_down() {
  if (armed_.load()) return;
  chord_check();
}

void RawHotkeys::chord_check() {
  if (!injection_quiet()) return;
  HotkeyHostHandle core;
  {
    std::lock_guard lock(target_mutex_);
    if (!target_ || !target_->pressed || target_->chord_cancelled) return;
    target_->chord_cancelled = true;
    core = target_->core;
  }
  if (!core || !core->dictating()) return;
  core->press_state().with([](HotkeyPressState& s) { s.tap_pending = false; });
  spawn_cancel_task(core);
}

void RawHotkeys::key_up(std::uint16_t code) {
  if (armed_.load()) return;
  bool is_trigger = false;
  {
    std::lock_guard lock(target_mutex_);
    is_trigger = target_ && is_non_modifier_keycode_trigger(target_->trigger, code);
  }
  if (is_trigger) trigger_event(false);
}

void RawHotkeys::modifier_changed(std::uint16_t code, bool down, bool from_xtest) {
  if (armed_.load()) {
    if (!down) return;
    if (options_.quiet && options_.quiet->injections_in_flight() != 0) return;
    capture_step(key_candidate(code));
    return;
  }
  // While we type, the keyboard service lifts the modifiers the user holds and presses them back
  // through XTest; those synthetic changes are not the user letting go of the trigger. They reach
  // this thread asynchronously, often after the injection has ended, so the quiet period after
  // it counts too.
  if (from_xtest && !injection_quiet()) return;
  {
    std::lock_guard lock(target_mutex_);
    if (!target_) return;
    const auto own = trigger_key_code(target_->trigger);
    if (!own || *own != code) return;
    if (target_->pressed == down) return;
  }
  trigger_event(down);
}

void RawHotkeys::button_down(std::uint16_t button) {
  if (armed_.load()) {
    if (button == 0 || button == 1) return;
    if (options_.quiet && options_.quiet->injections_in_flight() != 0) return;
    capture_step(RawTrigger::mouse(static_cast<std::uint8_t>(button)));
    return;
  }
  bool is_trigger = false;
  {
    std::lock_guard lock(target_mutex_);
    is_trigger = target_ && is_mouse_trigger(target_->trigger, button);
  }
  if (is_trigger) trigger_event(true);
}

void RawHotkeys::button_up(std::uint16_t button) {
  if (armed_.load()) return;
  bool is_trigger = false;
  {
    std::lock_guard lock(target_mutex_);
    is_trigger = target_ && is_mouse_trigger(target_->trigger, button);
  }
  if (is_trigger) trigger_event(false);
}

void RawHotkeys::trigger_event(bool pressed) {
  HotkeyHostHandle core;
  bool was_pressed = false;
  bool was_chord_cancelled = false;
  {
    std::lock_guard lock(target_mutex_);
    if (!target_) return;
    was_pressed = target_->pressed;
    was_chord_cancelled = target_->chord_cancelled;
    target_->pressed = pressed;
    target_->chord_cancelled = false;
    core = target_->core;
  }
  log::debug(kRawLogTarget, "raw hotkey {}", pressed ? "pressed" : "released");
  if (!core || core->paused()) return;
  const bool toggle_mode = core->toggle_mode();
  if (pressed) {
    if (was_pressed) return;  // repeat
    on_hotkey_pressed(core, toggle_mode);
    return;
  }
  if (!was_pressed) return;  // a release without a press
  if (was_chord_cancelled) {
    // The chord's release neither stops nor arms anything.
    core->press_state().with([](HotkeyPressState& s) { s.held = false; });
    return;
  }
  on_hotkey_released(core, toggle_mode);
}

void RawHotkeys::start_capture(const HotkeyHostHandle& core) {
  HotkeyHostHandle previous;
  {
    std::lock_guard lock(slot_mutex_);
    previous = std::exchange(slot_, core);
  }
  // Armed only once the slot is filled, so an armed capture always finds a handle.
  armed_.store(true);
  start_listener();
  log::info(kRawLogTarget, "hotkey capture started");
}

void RawHotkeys::cancel_capture() {
  armed_.store(false);
  HotkeyHostHandle previous;
  {
    std::lock_guard lock(slot_mutex_);
    previous = std::move(slot_);
    slot_.reset();
  }
  log::info(kRawLogTarget, "hotkey capture cancelled");
}

void RawHotkeys::capture_step(const std::optional<RawTrigger>& candidate) {
  // Keys our injection engine just typed are not the user's choice; the capture stays armed.
  if (options_.quiet && options_.quiet->input_suppressed()) return;
  // A capture reports a key pressed anywhere on the system, so it only takes keys the user
  // presses in our own main window; anything typed elsewhere is ignored and it stays armed.
  {
    HotkeyHostHandle peek;
    {
      std::lock_guard lock(slot_mutex_);
      peek = slot_;
    }
    if (peek && !peek->main_window_focused()) return;
  }
  if (!armed_.exchange(false)) return;  // another event has taken the capture
  HotkeyHostHandle core;
  {
    std::lock_guard lock(slot_mutex_);
    core = std::move(slot_);
    slot_.reset();
  }
  if (!core) return;
  OrderedJson payload = OrderedJson::object();
  if (candidate) {
    payload["hotkey"] = raw_trigger_spec(*candidate);
    payload["label"] = raw_trigger_label(*candidate);
  } else {
    payload["cancelled"] = true;
  }
  log::info(kRawLogTarget, "hotkey capture finished: {}", debug_string(candidate));
  core->emit(kHotkeyCapturedEvent, payload);
}

}  // namespace quillor::hotkey
