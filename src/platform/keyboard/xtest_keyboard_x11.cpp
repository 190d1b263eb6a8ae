#include "platform/keyboard/xtest_keyboard_x11.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/keyboard/held_key_follower_x11.hpp"
#include "platform/keyboard/keys_down_x11.hpp"
#include "platform/keyboard/spare_key_keeper_x11.hpp"
#include "platform/keyboard/spare_key_plan.hpp"
#include "platform/keyboard/xkb_keys_x11.hpp"
#include "platform/x11/x11_error_trap.hpp"
#include "runtime/unicode.hpp"

namespace quillor::platform {

namespace {

constexpr const char* kService = "XTest keyboard service";
// Another connection that types at the same moment would share the spare keys: it waits its turn.
constexpr std::chrono::seconds kSpareKeysWait{5};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// The keysym that stands for a character: Latin-1 keysyms equal their code point, every other
// character has its Unicode keysym.
KeySym keysym_for(char32_t c) {
  if ((c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000 | c;
}

// The character a layout keysym types, for the two keysym ranges keysym_for produces.
std::optional<char32_t> character_of(KeySym ks) {
  if ((ks >= 0x20 && ks < 0x7f) || (ks >= 0xa0 && ks <= 0xff)) return static_cast<char32_t>(ks);
  if ((ks & 0xff000000) == 0x01000000) return static_cast<char32_t>(ks & 0x00ffffff);
  return std::nullopt;
}

int level_for(const XkbKeyTypeRec* type, unsigned mods) {
  const unsigned relevant = mods & type->mods.mask;
  for (int i = 0; i < type->map_count; ++i) {
    const auto& entry = type->map[i];
    if (entry.active && entry.mods.mask == relevant) return entry.level;
  }
  return 0;
}

int effective_group(XkbDescPtr xkb, int key, int group) {
  const int groups = XkbKeyNumGroups(xkb, key);
  if (groups <= 0) return -1;
  if (group < groups) return group;
  const unsigned info = XkbKeyGroupInfo(xkb, key);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbRedirectIntoRange: {
      const int target = XkbOutOfRangeGroupNumber(info);
      return target < groups ? target : 0;
    }
    case XkbClampIntoRange:
      return groups - 1;
    default:
      return group % groups;
  }
}

struct Stroke {
  KeyCode code = 0;
  bool shift = false;
  int group = 0;  // the keyboard group the key is typed in
};

// A place for one character: a spare key, a group of it and a level (1 with Shift).
struct Slot {
  KeyCode code = 0;
  int group = 0;
  int level = 0;
};

class XTestKeyboardConnection final : public KeyboardConnection {
 public:
  XTestKeyboardConnection(DisplayPtr display, XTestKeyboardOptions options,
                          std::shared_ptr<SpareKeyKeeper> keeper,
                          std::shared_ptr<HeldKeyFollower> follower)
      : display_(std::move(display)),
        options_(std::move(options)),
        keeper_(std::move(keeper)),
        follower_(std::move(follower)) {
    trap_.emplace(display_.get());
  }

  ~XTestKeyboardConnection() override {
    Display* d = display_.get();
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
      XTestFakeKeyEvent(d, *it, False, CurrentTime);
    held_.clear();
    switch_group(locked_group_);
    if (caps_unlocked_) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
    restore_held_modifiers();
    (void)trap_->sync_and_take("closing");
    trap_.reset();
    // The keeper takes the spare keys' symbols off once the target has translated our keys.
    if (record_) {
      note_typed();
      keeper_->release(std::move(*record_));
    }
  }

  Result<void> init() {
    Display* d = display_.get();
    record_ = keeper_->acquire(kSpareKeysWait);
    if (!record_) return Err(std::string(kService) + ": another connection is typing");
    xkb_.reset(XkbGetMap(d, kKeySymbolParts | XkbModifierMapMask, XkbUseCoreKbd));
    if (!xkb_) return Err(std::string(kService) + ": cannot read the keyboard map");
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) {
      return Err(std::string(kService) + ": cannot read the keyboard state");
    }
    group_ = state.group;
    current_group_ = state.group;
    locked_group_ = state.locked_group;
    // Other groups are reached by locking them, which only means that group when nothing
    // else shifts it.
    other_groups_ = state.base_group == 0 && state.latched_group == 0;
    locked_mods_ = state.locked_mods;
    if (locked_mods_ & LockMask) {
      XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
      caps_unlocked_ = true;
      locked_mods_ &= ~static_cast<unsigned>(LockMask);
    }
    release_held_modifiers();
    adopt_spare_keys();
    build_layout_table();
    build_slots();
    if (auto error = trap_->sync_and_take(kService)) return Err(*error);
    return Ok();
  }

  void prepare(std::string_view text) override {
    prepared_.clear();
    prepared_at_ = 0;
    for (char32_t c : to_scalars(text))
      if (!is_control(c)) prepared_.push_back(c);
  }

  Result<void> type_text(std::string_view text) override {
    std::u32string chars;
    for (char32_t c : to_scalars(text)) {
      if (!is_control(c)) chars.push_back(c);
    }
    // The mapping is planned for the rest of the prepared text when this run is its next part,
    // so the whole text needs as few changes as the spare keys allow, not a few per run.
    const bool planned = !prepared_.empty() && prepared_.size() - prepared_at_ >= chars.size() &&
                         prepared_.compare(prepared_at_, chars.size(), chars) == 0;
    if (!planned) prepared_.clear();
    auto typed = type_scalars(chars, planned ? std::u32string_view(prepared_).substr(prepared_at_)
                                             : std::u32string_view(chars));
    if (planned) prepared_at_ += chars.size();
    return typed;
  }

  Result<void> click(Key key) override {
    if (key.kind == KeyKind::Character && !plain_key(key.character)) {
      // A character typed on its own, with Shift or in another group if need be.
      const std::u32string one(1, key.character);
      return type_scalars(one, one);
    }
    auto code = keycode_for(key);
    if (!code) return Err(std::move(code).error());
    XTestFakeKeyEvent(display_.get(), *code, True, CurrentTime);
    XTestFakeKeyEvent(display_.get(), *code, False, CurrentTime);
    if (auto error = trap_->sync_and_take("key click failed")) return Err(*error);
    return Ok();
  }

  Result<void> press(Key key) override {
    auto code = keycode_for(key);
    if (!code) return Err(std::move(code).error());
    XTestFakeKeyEvent(display_.get(), *code, True, CurrentTime);
    held_.push_back(*code);
    if (auto error = trap_->sync_and_take("key press failed")) return Err(*error);
    return Ok();
  }

  Result<void> release(Key key) override {
    auto code = keycode_for(key);
    if (!code) return Err(std::move(code).error());
    XTestFakeKeyEvent(display_.get(), *code, False, CurrentTime);
    if (auto it = std::find(held_.begin(), held_.end(), *code); it != held_.end()) held_.erase(it);
    if (auto error = trap_->sync_and_take("key release failed")) return Err(*error);
    return Ok();
  }

 private:
  // Types `chars`, of which `ahead` (the text still to come) starts with them: each segment's
  // missing characters go onto spare keys in one change before its first key.
  Result<void> type_scalars(std::u32string_view chars, std::u32string_view ahead) {
    std::size_t i = 0;
    while (i < chars.size()) {
      const SegmentPlan plan = plan_segment(contents_, ahead.substr(i),
                                            [&](char32_t c) { return layout_.count(c) > 0; });
      if (plan.length == 0)
        return Err(std::string(kService) + ": no spare key code to type a character with");
      if (!plan.writes.empty()) {
        if (auto r = write_slots(plan); !r) return r;
      }
      const std::size_t end = std::min(chars.size(), i + plan.length);
      for (; i < end; ++i) stroke(stroke_for(chars[i]));
      switch_group(group_);
      if (auto error = trap_->sync_and_take("typing failed")) return Err(*error);
      note_typed();
    }
    return Ok();
  }

  // After a keymap change. A client reads the change's notification before the keys typed after
  // it and reloads its map then, however large the change; the wait is a margin for clients that
  // reload a little later, so it does not grow with the number of keys changed.
  void settle() const { std::this_thread::sleep_for(options_.settle); }

  // Called once the keys typed so far have reached the server: the target must translate all
  // keys typed since the last change of a spare key before one changes again or goes.
  void note_typed() {
    const auto backlog =
        options_.per_key_before_change * static_cast<long>(record_->strokes_since_change);
    const auto safe = std::chrono::steady_clock::now() + options_.settle +
                      std::min<std::chrono::microseconds>(backlog, std::chrono::seconds(10));
    record_->safe_after = std::max(record_->safe_after, safe);
  }

  // Keys of the core keyboard that act as modifiers, Caps Lock and Num Lock excepted: their
  // locks matter, not whether the key is held.
  std::vector<KeyCode> held_modifier_keys() const {
    Display* d = display_.get();
    const unsigned ignored = LockMask | XkbKeysymToModifiers(d, XK_Num_Lock);
    std::array<char, 32> keys{};
    XQueryKeymap(d, keys.data());
    std::vector<KeyCode> held;
    for (int k = xkb_->min_key_code; k <= xkb_->max_key_code; ++k) {
      const bool down = (keys[static_cast<std::size_t>(k / 8)] >> (k % 8)) & 1;
      if (down && (xkb_->map->modmap[k] & ~ignored) != 0) held.push_back(static_cast<KeyCode>(k));
    }
    return held;
  }

  void release_held_modifiers() {
    released_ = held_modifier_keys();
    for (KeyCode k : released_) XTestFakeKeyEvent(display_.get(), k, False, CurrentTime);
  }

  // Presses back the modifiers released at open that a keyboard of the user holds now, and hands
  // them to the follower, which lets go of our press once the user lets go of the key. A key held
  // only through XTest stays up: the server keeps one state for all XTest clients, so nothing
  // tells whether its holder let go of it meanwhile (that release found the key up and changed
  // nothing), and a key pressed back for nobody would stay down for good.
  void restore_held_modifiers() {
    if (released_.empty()) return;
    Display* d = display_.get();
    XSync(d, False);
    const SlaveKeysDown down = keys_down_on_core_slaves(d);
    (void)trap_->sync_and_take("reading keyboard devices");
    std::vector<KeyCode> pressed;
    for (KeyCode k : released_) {
      if (!down.others[k]) continue;
      XTestFakeKeyEvent(d, k, True, CurrentTime);
      pressed.push_back(k);
    }
    released_.clear();
    if (pressed.empty()) return;
    XSync(d, False);
    follower_->follow(pressed);
  }

  // The keys a previous connection left mapped are ours while each still carries exactly what
  // it put there; otherwise the layout was set anew since, and none of them is ours any more.
  void adopt_spare_keys() {
    for (const auto& [key, symbols] : record_->keys) {
      if (key < xkb_->min_key_code || key > xkb_->max_key_code ||
          key_symbols(xkb_.get(), key) != symbols) {
        *record_ = {};
        return;
      }
    }
  }

  // Which key, with or without Shift, types each character in the current group; keys without
  // any symbol (and those carrying our own) are the spare ones.
  void build_layout_table() {
    XkbDescPtr xkb = xkb_.get();
    shift_ = XKeysymToKeycode(display_.get(), XK_Shift_L);
    for (const bool shift : {false, true}) {
      if (shift && shift_ == 0) break;
      for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
        const auto code = static_cast<KeyCode>(k);
        const int group = effective_group(xkb, k, group_);
        if (group < 0 || record_->keys.count(code)) {
          if (!shift) spares_.push_back(code);
          continue;
        }
        // Keys that are modifiers themselves are never used to type.
        if (xkb->map->modmap[k] != 0) continue;
        const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, k, group);
        const int level = level_for(type, locked_mods_ | (shift ? ShiftMask : 0u));
        if (level >= XkbKeyGroupWidth(xkb, k, group)) continue;
        const auto c = character_of(XkbKeySymEntry(xkb, k, level, group));
        if (c && !layout_.count(*c)) layout_.emplace(*c, Stroke{code, shift, group_});
      }
    }
  }

  // Slots in the order they are filled: without Shift in the current group, then in the other
  // groups, then the same with Shift. A group, once locked, serves the characters that follow,
  // while Shift is pressed and released around every key. What each slot holds comes from the
  // record.
  void build_slots() {
    std::vector<int> groups{group_};
    if (other_groups_) {
      for (int g = 0; g < XkbNumKbdGroups; ++g)
        if (g != group_) groups.push_back(g);
    }
    for (int level = 0; level < (shift_ != 0 ? 2 : 1); ++level) {
      for (int g : groups) {
        for (KeyCode k : spares_) {
          slots_.push_back(Slot{k, g, level});
          std::optional<char32_t> held;
          if (auto it = record_->keys.find(k); it != record_->keys.end()) {
            const auto at = static_cast<std::size_t>(2 * g + level);
            if (at < it->second.size() && it->second[at] != NoSymbol)
              held = character_of(it->second[at]);
          }
          contents_.push_back(held);
          if (held) mapped_[*held] = slots_.size() - 1;
        }
      }
    }
  }

  bool plain_key(char32_t c) const {
    if (auto it = layout_.find(c); it != layout_.end()) return !it->second.shift;
    if (auto it = mapped_.find(c); it != mapped_.end()) {
      const Slot& slot = slots_[it->second];
      return slot.group == group_ && slot.level == 0;
    }
    return false;
  }

  Stroke stroke_for(char32_t c) const {
    if (auto it = layout_.find(c); it != layout_.end()) return it->second;
    const Slot& slot = slots_[mapped_.at(c)];
    return Stroke{slot.code, slot.level == 1, slot.group};
  }

  void switch_group(int group) {
    if (group == current_group_) return;
    XkbLockGroup(display_.get(), XkbUseCoreKbd, static_cast<unsigned>(group));
    current_group_ = group;
  }

  void stroke(Stroke s) {
    Display* d = display_.get();
    ++record_->strokes_since_change;
    switch_group(s.group);
    if (s.shift) XTestFakeKeyEvent(d, shift_, True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, False, CurrentTime);
    if (s.shift) XTestFakeKeyEvent(d, shift_, False, CurrentTime);
  }

  // Puts the plan's characters on their slots in one keymap change. A slot that held another
  // character changes only once the target has translated the keys typed through it.
  Result<void> write_slots(const SegmentPlan& plan) {
    if (plan.replaces) {
      XSync(display_.get(), False);
      std::this_thread::sleep_until(record_->safe_after);
      record_->strokes_since_change = 0;
    }
    std::map<KeyCode, KeySymbols> keys;
    for (const auto& [slot_index, c] : plan.writes) {
      const Slot& slot = slots_[slot_index];
      auto [it, inserted] = keys.try_emplace(slot.code);
      if (inserted) {
        auto recorded = record_->keys.find(slot.code);
        it->second = recorded != record_->keys.end() ? recorded->second : KeySymbols{};
      }
      const auto at = static_cast<std::size_t>(2 * slot.group + slot.level);
      if (it->second.size() <= at) it->second.resize(2 * static_cast<std::size_t>(slot.group) + 2);
      it->second[at] = keysym_for(c);
    }
    const int first = keys.begin()->first, last = keys.rbegin()->first;
    Display* d = display_.get();
    XkbDescPtr xkb = xkb_.get();
    // From reading the server's map to writing ours, no other client may change it: a layout set
    // while we type must neither be overwritten with our copy nor typed with our stale table.
    XGrabServer(d);
    XkbDescOwner current(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
    bool unchanged = current != nullptr;
    for (int k = first; unchanged && k <= last; ++k) {
      const auto code = static_cast<KeyCode>(k);
      unchanged = key_symbols(current.get(), code) == key_symbols(xkb, code);
    }
    XkbMapChangesRec changes{};
    bool written = unchanged;
    for (const auto& [code, symbols] : keys) {
      if (!written) break;
      written = set_key_symbols(xkb, code, symbols, changes);
      record_->keys[code] = key_symbols(xkb, code);
    }
    if (written) written = send_key_symbols(d, xkb, changes, first, last);
    XUngrabServer(d);
    if (!unchanged)
      return Err(std::string(kService) + ": the keyboard layout changed while typing");
    if (!written) return Err(std::string(kService) + ": keymap change refused");
    if (auto error = trap_->sync_and_take("remapping a spare key")) return Err(*error);
    for (const auto& [slot_index, c] : plan.writes) {
      if (const auto& old = contents_[slot_index]) mapped_.erase(*old);
      contents_[slot_index] = c;
      mapped_[c] = slot_index;
    }
    settle();
    return Ok();
  }

  Result<KeyCode> keycode_for(Key key) {
    KeySym ks = 0;
    switch (key.kind) {
      case KeyKind::Return:
        ks = XK_Return;
        break;
      case KeyKind::Tab:
        ks = XK_Tab;
        break;
      case KeyKind::Backspace:
        ks = XK_BackSpace;
        break;
      case KeyKind::PasteModifier:
        ks = XK_Control_L;
        break;
      case KeyKind::Character: {
        if (!plain_key(key.character)) {
          // A key held on its own needs a plain slot: the first one of the current group
          // that is free or holds what nobody is typing now.
          SlotContents plain(contents_.begin(),
                             contents_.begin() + static_cast<long>(spares_.size()));
          const std::u32string one(1, key.character);
          SegmentPlan plan = plan_segment(plain, one, [&](char32_t) { return false; });
          if (plan.length == 0) return Err(std::string(kService) + ": no spare key code left");
          if (auto r = write_slots(plan); !r) return Err(std::move(r).error());
        }
        return stroke_for(key.character).code;
      }
    }
    const KeyCode code = XKeysymToKeycode(display_.get(), ks);
    if (code == 0) return Err(std::string(kService) + ": the keyboard map has no such key");
    return code;
  }

  DisplayPtr display_;
  std::optional<X11ErrorTrap> trap_;
  XTestKeyboardOptions options_;
  std::shared_ptr<SpareKeyKeeper> keeper_;
  std::shared_ptr<HeldKeyFollower> follower_;
  std::optional<SpareKeyRecord> record_;  // held from open to close
  XkbDescOwner xkb_;
  int group_ = 0;          // the group the layout types in
  int current_group_ = 0;  // the effective group our last stroke left
  unsigned locked_group_ = 0;
  bool other_groups_ = false;
  unsigned locked_mods_ = 0;
  bool caps_unlocked_ = false;
  std::vector<KeyCode> released_;
  std::unordered_map<char32_t, Stroke> layout_;
  std::vector<KeyCode> spares_;
  std::vector<Slot> slots_;
  SlotContents contents_;                             // what each slot holds
  std::unordered_map<char32_t, std::size_t> mapped_;  // character -> its slot
  std::u32string prepared_;      // the whole text announced by prepare, control characters left out
  std::size_t prepared_at_ = 0;  // how much of it has been typed
  std::vector<KeyCode> held_;
  KeyCode shift_ = 0;
};

}  // namespace

XTestKeyboardService::XTestKeyboardService(XTestKeyboardOptions options)
    : options_(std::move(options)),
      keeper_(std::make_shared<SpareKeyKeeper>(options_.display)),
      follower_(std::make_shared<HeldKeyFollower>(options_.display)) {}

XTestKeyboardService::~XTestKeyboardService() = default;

bool XTestKeyboardService::spare_keys_restored() const {
  return keeper_->restored();
}
Result<std::unique_ptr<KeyboardConnection>> XTestKeyboardService::open() {
  const char* name = options_.display.empty() ? nullptr : options_.display.c_str();
  DisplayPtr display(XOpenDisplay(name));
  if (!display) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    return Err(std::string(kService) + ": cannot open the X display " +
               (shown ? shown : "(DISPLAY unset)"));
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return Err(std::string(kService) + ": the X server has no XTEST extension");
  }
  int xkb_opcode = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
  if (!XkbQueryExtension(display.get(), &xkb_opcode, &event_base, &error_base, &xkb_major,
                         &xkb_minor)) {
    return Err(std::string(kService) + ": the X server has no XKEYBOARD extension");
  }
  int xi_opcode = 0;
  if (!XQueryExtension(display.get(), "XInputExtension", &xi_opcode, &event_base, &error_base)) {
    return Err(std::string(kService) + ": the X server has no XInput extension");
  }
  int xi_major = 2, xi_minor = 0;
  XIQueryVersion(display.get(), &xi_major, &xi_minor);
  auto connection =
      std::make_unique<XTestKeyboardConnection>(std::move(display), options_, keeper_, follower_);
  if (auto r = connection->init(); !r) return Err(std::move(r).error());
  return std::unique_ptr<KeyboardConnection>(std::move(connection));
}

}  // namespace quillor::platform
