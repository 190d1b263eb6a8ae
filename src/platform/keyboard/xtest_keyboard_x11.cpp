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

#include "platform/keyboard/x11_error_trap.hpp"
#include "runtime/unicode.hpp"

namespace quillor::platform {

namespace {

constexpr const char* kService = "XTest keyboard service";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct XkbDescFree {
  void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};
using XkbDescOwner = std::unique_ptr<XkbDescRec, XkbDescFree>;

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
};

class XTestKeyboardConnection final : public KeyboardConnection {
 public:
  XTestKeyboardConnection(DisplayPtr display, XTestKeyboardOptions options)
      : display_(std::move(display)), options_(std::move(options)) {
    trap_.emplace(display_.get());
  }

  ~XTestKeyboardConnection() override {
    Display* d = display_.get();
    for (auto it = held_.rbegin(); it != held_.rend(); ++it)
      XTestFakeKeyEvent(d, *it, False, CurrentTime);
    held_.clear();
    if (spares_used_ > 0) {
      settle_before_change();
      (void)unmap_spares();
    }
    if (caps_unlocked_) XkbLockModifiers(d, XkbUseCoreKbd, LockMask, LockMask);
    restore_held_modifiers();
    (void)trap_->sync_and_take("closing");
    trap_.reset();
  }

  Result<void> init() {
    Display* d = display_.get();
    xkb_.reset(XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd));
    if (!xkb_) return Err(std::string(kService) + ": cannot read the keyboard map");
    XkbStateRec state{};
    if (XkbGetState(d, XkbUseCoreKbd, &state) != Success) {
      return Err(std::string(kService) + ": cannot read the keyboard state");
    }
    group_ = state.group;
    locked_mods_ = state.locked_mods;
    if (locked_mods_ & LockMask) {
      XkbLockModifiers(d, XkbUseCoreKbd, LockMask, 0);
      caps_unlocked_ = true;
      locked_mods_ &= ~static_cast<unsigned>(LockMask);
    }
    release_held_modifiers();
    build_layout_table();
    if (auto error = trap_->sync_and_take(kService)) return Err(*error);
    return Ok();
  }

  Result<void> type_text(std::string_view text) override {
    std::u32string chars;
    for (char32_t c : to_scalars(text)) {
      if (!is_control(c)) chars.push_back(c);
    }
    std::size_t i = 0;
    while (i < chars.size()) {
      std::vector<char32_t> fresh;
      std::size_t end = chunk_end(chars, i, fresh);
      if (end == i) {
        // Every spare key is taken and the next character needs one: start a new mapping once
        // the target has translated what was typed through the current one.
        if (spares_.empty())
          return Err(std::string(kService) + ": no spare key code to type a character with");
        settle_before_change();
        mapped_.clear();
        next_spare_ = 0;
        end = chunk_end(chars, i, fresh);
      }
      // New characters go onto free spare keys; keys mapped already keep their character, so
      // what was typed through them is not disturbed.
      if (!fresh.empty()) {
        if (auto r = map_onto_spares(fresh); !r) return r;
      }
      for (; i < end; ++i) stroke(stroke_for(chars[i]));
      if (auto error = trap_->sync_and_take("typing failed")) return Err(*error);
    }
    return Ok();
  }

  Result<void> click(Key key) override {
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
  // After a keymap change: larger changes take the clients longer to reload.
  void settle() const {
    const auto extra = std::chrono::milliseconds(2 * static_cast<long>(spares_used_));
    std::this_thread::sleep_for(std::min(options_.settle + extra, options_.settle * 5));
  }

  // Before a keymap change: the target must have translated the keys typed since the last one.
  void settle_before_change() {
    XSync(display_.get(), False);
    const auto backlog = options_.per_key_before_change * static_cast<long>(strokes_since_change_);
    std::this_thread::sleep_for(
        options_.settle + std::min<std::chrono::microseconds>(backlog, std::chrono::seconds(10)));
    strokes_since_change_ = 0;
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
    if (released_.empty()) return;
    held_by_xtest_ = keys_down_on_slaves(/*xtest=*/true);
    for (KeyCode k : released_) XTestFakeKeyEvent(display_.get(), k, False, CurrentTime);
  }

  // Presses back the modifiers released at open that a keyboard still holds; a key the user let
  // go of meanwhile stays up, so no modifier is left stuck.
  void restore_held_modifiers() {
    if (released_.empty()) return;
    XSync(display_.get(), False);
    const auto physical = keys_down_on_slaves(/*xtest=*/false);
    for (KeyCode k : released_) {
      if (physical[k] || held_by_xtest_[k]) XTestFakeKeyEvent(display_.get(), k, True, CurrentTime);
    }
    released_.clear();
  }

  // Keys down on the slave keyboards of the core keyboard: the XTEST ones, or the others.
  std::array<bool, 256> keys_down_on_slaves(bool xtest) {
    std::array<bool, 256> down{};
    Display* d = display_.get();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count);
    if (devices == nullptr) return down;
    int core = -1;
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == XIMasterKeyboard &&
          (core < 0 || std::string_view(devices[i].name) == "Virtual core keyboard")) {
        core = devices[i].deviceid;
      }
    }
    for (int i = 0; i < count; ++i) {
      const auto& info = devices[i];
      if (info.use != XISlaveKeyboard || info.attachment != core) continue;
      const bool is_xtest = std::string_view(info.name).find("XTEST") != std::string_view::npos;
      if (is_xtest != xtest) continue;
      XDevice* device = XOpenDevice(d, static_cast<XID>(info.deviceid));
      if (device == nullptr) continue;
      if (XDeviceState* state = XQueryDeviceState(d, device)) {
        auto* cls = state->data;
        for (int c = 0; c < state->num_classes; ++c) {
          if (cls->c_class == KeyClass) {
            const auto* key_state = reinterpret_cast<const XKeyState*>(cls);
            for (int k = 0; k < 256; ++k) {
              if ((key_state->keys[k / 8] >> (k % 8)) & 1) down[static_cast<std::size_t>(k)] = true;
            }
          }
          cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
        }
        XFreeDeviceState(state);
      }
      XCloseDevice(d, device);
    }
    XIFreeDeviceInfo(devices);
    (void)trap_->sync_and_take("reading keyboard devices");
    return down;
  }

  // Which key, with or without Shift, types each character in the current group; keys without
  // any symbol are the spare ones.
  void build_layout_table() {
    XkbDescPtr xkb = xkb_.get();
    shift_ = XKeysymToKeycode(display_.get(), XK_Shift_L);
    for (const bool shift : {false, true}) {
      if (shift && shift_ == 0) break;
      for (int k = xkb->min_key_code; k <= xkb->max_key_code; ++k) {
        const int group = effective_group(xkb, k, group_);
        if (group < 0) {
          if (!shift) spares_.push_back(static_cast<KeyCode>(k));
          continue;
        }
        // Keys that are modifiers themselves are never used to type.
        if (xkb->map->modmap[k] != 0) continue;
        const XkbKeyTypeRec* type = XkbKeyKeyType(xkb, k, group);
        const int level = level_for(type, locked_mods_ | (shift ? ShiftMask : 0u));
        if (level >= XkbKeyGroupWidth(xkb, k, group)) continue;
        const auto c = character_of(XkbKeySymEntry(xkb, k, level, group));
        if (c && !layout_.count(*c)) layout_.emplace(*c, Stroke{static_cast<KeyCode>(k), shift});
      }
    }
  }

  Stroke stroke_for(char32_t c) const {
    if (auto it = layout_.find(c); it != layout_.end()) return it->second;
    return Stroke{mapped_.at(c), false};
  }

  void stroke(Stroke s) {
    Display* d = display_.get();
    ++strokes_since_change_;
    if (s.shift) XTestFakeKeyEvent(d, shift_, True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, True, CurrentTime);
    XTestFakeKeyEvent(d, s.code, False, CurrentTime);
    if (s.shift) XTestFakeKeyEvent(d, shift_, False, CurrentTime);
  }

  // The end of the chunk that starts at `begin`: as far as the characters missing from the
  // layout and from the current mapping (collected in `fresh`) fit on the free spare keys.
  std::size_t chunk_end(const std::u32string& chars, std::size_t begin,
                        std::vector<char32_t>& fresh) const {
    fresh.clear();
    std::size_t end = begin;
    for (; end < chars.size(); ++end) {
      const char32_t c = chars[end];
      if (layout_.count(c) || mapped_.count(c) ||
          std::find(fresh.begin(), fresh.end(), c) != fresh.end())
        continue;
      if (next_spare_ + fresh.size() >= spares_.size()) break;
      fresh.push_back(c);
    }
    return end;
  }

  // Maps `chars` onto the next free spare keys in one keymap change.
  Result<void> map_onto_spares(const std::vector<char32_t>& chars) {
    XkbDescPtr xkb = xkb_.get();
    XkbMapChangesRec changes{};
    int first = 256, last = -1;
    for (char32_t c : chars) {
      const KeyCode k = spares_[next_spare_++];
      int types[XkbNumKbdGroups] = {XkbOneLevelIndex};
      if (XkbChangeTypesOfKey(xkb, k, 1, XkbGroup1Mask, types, &changes) != Success) {
        return Err(std::string(kService) + ": cannot remap a spare key");
      }
      KeySym* syms = XkbResizeKeySyms(xkb, k, 1);
      if (syms == nullptr) return Err(std::string(kService) + ": cannot remap a spare key");
      syms[0] = keysym_for(c);
      mapped_[c] = k;
      first = std::min<int>(first, k);
      last = std::max<int>(last, k);
    }
    spares_used_ = std::max(spares_used_, next_spare_);
    if (!send_key_changes(changes, first, last))
      return Err(std::string(kService) + ": keymap change refused");
    if (auto error = trap_->sync_and_take("remapping a spare key")) return Err(*error);
    settle();
    return Ok();
  }

  Result<void> unmap_spares() {
    if (spares_used_ == 0) return Ok();
    XkbDescPtr xkb = xkb_.get();
    XkbMapChangesRec changes{};
    int first = 256, last = -1;
    for (std::size_t n = 0; n < spares_used_; ++n) {
      const KeyCode k = spares_[n];
      XkbChangeTypesOfKey(xkb, k, 0, XkbGroup1Mask, nullptr, &changes);
      first = std::min<int>(first, k);
      last = std::max<int>(last, k);
    }
    mapped_.clear();
    spares_used_ = 0;
    next_spare_ = 0;
    if (!send_key_changes(changes, first, last))
      return Err(std::string(kService) + ": keymap restore refused");
    if (auto error = trap_->sync_and_take("restoring spare keys")) return Err(*error);
    return Ok();
  }

  bool send_key_changes(XkbMapChangesRec& changes, int first, int last) {
    changes.changed = static_cast<unsigned short>(changes.changed | XkbKeySymsMask);
    changes.first_key_sym = static_cast<KeyCode>(first);
    changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
    // Only the key symbols are sent; key types are the map's own and did not change.
    changes.changed = static_cast<unsigned short>(changes.changed & ~XkbKeyTypesMask);
    return XkbChangeMap(display_.get(), xkb_.get(), &changes) == True;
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
        if (auto it = layout_.find(key.character); it != layout_.end() && !it->second.shift) {
          return it->second.code;
        }
        if (auto it = mapped_.find(key.character); it != mapped_.end()) return it->second;
        if (next_spare_ >= spares_.size())
          return Err(std::string(kService) + ": no spare key code left");
        const KeyCode spare = spares_[next_spare_];
        if (auto r = map_onto_spares({key.character}); !r) return Err(std::move(r).error());
        return spare;
      }
    }
    const KeyCode code = XKeysymToKeycode(display_.get(), ks);
    if (code == 0) return Err(std::string(kService) + ": the keyboard map has no such key");
    return code;
  }

  DisplayPtr display_;
  std::optional<X11ErrorTrap> trap_;
  XTestKeyboardOptions options_;
  XkbDescOwner xkb_;
  int group_ = 0;
  unsigned locked_mods_ = 0;
  bool caps_unlocked_ = false;
  std::vector<KeyCode> released_;
  std::array<bool, 256> held_by_xtest_{};
  std::unordered_map<char32_t, Stroke> layout_;
  std::vector<KeyCode> spares_;
  std::map<char32_t, KeyCode> mapped_;    // characters currently on spare keys
  std::size_t spares_used_ = 0;           // spare keys, from the first, that carry a symbol
  std::size_t next_spare_ = 0;            // the first spare key free in the current mapping
  std::size_t strokes_since_change_ = 0;  // keys typed since the last keymap change
  std::vector<KeyCode> held_;
  KeyCode shift_ = 0;
};

}  // namespace

XTestKeyboardService::XTestKeyboardService(XTestKeyboardOptions options)
    : options_(std::move(options)) {}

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
  auto connection = std::make_unique<XTestKeyboardConnection>(std::move(display), options_);
  if (auto r = connection->init(); !r) return Err(std::move(r).error());
  return std::unique_ptr<KeyboardConnection>(std::move(connection));
}

}  // namespace quillor::platform
